// Helpers of the fuzz targets: a private mount namespace in which the
// appliance's fixed paths can be written without touching the host, and the
// splitting of one input into the several texts a target reads.
//
// A target whose parser reads fixed paths sets its namespace up once, from
// LLVMFuzzerInitialize (as root):
//
//   extern "C" int LLVMFuzzerInitialize(int *, char ***) {
//     fuzz::PrivateMounts();          // own namespace, fresh /tmp, no syslog
//     fuzz::FreshDir("/run");         // empty tmpfs
//     fuzz::WritableDir("/usr");      // the host's /usr, writable in here only
//     return 0;
//   }
//
// and then writes each input to the path the parser reads. Anything that
// cannot be set up ends the program at once: a target that silently ran on
// the host's files would be worse than none.
//
// The covered directories hide whatever the host has under them, for this
// process only. libFuzzer reads and writes its corpus and artifacts after
// LLVMFuzzerInitialize: give their paths relative to the working directory
// (as scripts/fuzz.sh does), which stays reachable whatever is covered.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

[[noreturn]] inline void Die(const std::string &what) {
  fprintf(stderr, "fuzz set-up: %s: %s\n", what.c_str(), strerror(errno));
  _exit(2);
}

inline void MkdirP(const std::string &path, mode_t mode = 0755) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) Die("mkdir " + part);
  }
}

// Enters a mount namespace of this process's own, where nothing mounted
// reaches the host, with an empty tmpfs on /tmp, and with "/dev/log" (when
// the host has one) covered so that the library's syslog messages go
// nowhere.
inline void PrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) Die("unshare(CLONE_NEWNS) (run as root)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) Die("tmpfs on /tmp");
  struct stat st;
  if (lstat("/dev/log", &st) == 0 && !S_ISLNK(st.st_mode) &&
      mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0)
    Die("cover /dev/log");
  MkdirP("/tmp/.fuzz");
}

// An empty tmpfs on dir (which must exist).
inline void FreshDir(const char *dir) {
  if (mount("tmpfs", dir, "tmpfs", 0, "mode=755") != 0) Die(std::string("tmpfs on ") + dir);
}

// The host's dir as it is, but writable: an overlay whose changes stay in
// this namespace's /tmp.
inline void WritableDir(const char *dir) {
  static int n = 0;
  const std::string layers = "/tmp/.fuzz/layer" + std::to_string(n++);
  MkdirP(layers + "/upper");
  MkdirP(layers + "/work");
  const std::string opts =
      std::string("lowerdir=") + dir + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
  if (mount("overlay", dir, "overlay", 0, opts.c_str()) != 0) Die(std::string("overlay on ") + dir);
}

inline void WriteFile(const std::string &path, std::string_view data, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Die("open " + path);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write " + path);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// The whole content of a file of the host; read the stand-ins with it before
// PrivateMounts, which may cover the directory they were built in.
inline std::string ReadHostFile(const std::string &path) {
  FILE *in = fopen(path.c_str(), "rbe");
  if (!in) Die("open " + path);
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
  fclose(in);
  return data;
}

// Puts a program (a stand-in read with ReadHostFile) at path, mode 0755.
inline void InstallProgram(const std::string &program, const std::string &path) {
  unlink(path.c_str());
  WriteFile(path, program, 0755);
}

// Binds a file of our own over this process's "/proc/self/mounts", which is
// what "/proc/mounts" resolves to for it; the file's content is then the
// mount table the process reads. Returns the file's path.
inline std::string OwnMountTable() {
  const std::string table = "/tmp/.fuzz/mounts";
  WriteFile(table, "");
  if (mount(table.c_str(), "/proc/self/mounts", nullptr, MS_BIND, nullptr) != 0)
    Die("bind over /proc/self/mounts");
  return table;
}

// The input cut at every line that holds only "%%": the texts in order,
// exactly `count` of them (missing ones empty, the last one takes the rest).
inline std::vector<std::string> Split(const uint8_t *data, size_t size, size_t count) {
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> parts;
  constexpr std::string_view kMark = "\n%%\n";
  while (parts.size() + 1 < count) {
    size_t at;
    if (rest.substr(0, kMark.size() - 1) == kMark.substr(1)) {
      at = 0;  // a mark at the very start: the first text is empty
      parts.emplace_back();
      rest.remove_prefix(kMark.size() - 1);
      continue;
    }
    at = rest.find(kMark);
    if (at == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, at + 1));  // the text keeps its newline
    rest.remove_prefix(at + kMark.size());
  }
  parts.emplace_back(rest);
  parts.resize(count);
  return parts;
}

// The first line of text (without its newline), and the text after it.
inline std::string FirstLine(std::string *text) {
  const size_t nl = text->find('\n');
  std::string line = text->substr(0, nl);
  text->erase(0, nl == std::string::npos ? text->size() : nl + 1);
  return line;
}

}  // namespace fuzz
