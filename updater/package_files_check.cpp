// Whether staged files are the package's own: each file is opened without
// following anything and checked (a regular file of the size the package's
// checksum file lists), and the checksum tool reads it through that
// descriptor, many files to one run of the tool.
#include "updater/package_files_check.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/pipe.h"
#include "updater/package_files.h"
#include "updater/package_files_tree.h"
#include "updater/settings.h"

namespace package_files_check {

namespace {

using package_files_tree::Holds;
using package_files_tree::kMaxDepth;
using package_files_tree::Look;
using package_files_tree::Names;

constexpr char kChecksumFile[] = "checksum.vark";
constexpr char kCksum[] = "/usr/bin/cksum";
constexpr size_t kPathBuffer = 4096;
// Files that one run of the checksum tool reads: their descriptors stay
// open until it has read them all, and their paths (some 20 bytes each) are
// its arguments. A quarter of the descriptor limit at most.
constexpr size_t kRunFiles = 256;

quelb::UniqueFd OpenDir(const char *path) {
  return quelb::UniqueFd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The checksum tool's line for path, checked; false after a line is logged.
bool ToolLine(const char *path, std::string *line) {
  QUELB_LOG_NAME("updater.c");
  FILE *fp = QUELBProcPopen(kCksum, "r", "-o", "3", path, nullptr);
  if (fp == nullptr) {
    QUELB_LOG(LOG_ERR, "cksum popen failed!");
    return false;
  }
  std::string last;
  {
    quelb::UniqueMalloc<char> buf;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(buf.addr(), &cap, fp)) >= 0) {
      last.assign(buf.get(), static_cast<size_t>(n));
      if (!last.empty() && last.back() == '\n') last.pop_back();
    }
  }
  const int status = QUELBProcPclose(fp);
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "cksum of %s failed, wait status %d", path, status);
    return false;
  }
  char crc[32];
  char size[32];
  if (sscanf(last.c_str(), "%31s %31s", crc, size) != 2) {
    QUELB_LOG(LOG_ERR, "cksum of %s gave no checksum and size: [%s]", path, last.c_str());
    return false;
  }
  *line = last;
  return true;
}

// Calls visit(crc, size, path) for each line of the package's checksum file
// (the name itself, never a link followed) until it returns false: true
// when the file was read to its end.
template <typename F>
bool EachListed(F visit) {
  quelb::UniqueFd package = OpenDir(gUpdateDir);
  if (!package) return false;
  quelb::UniqueFd fd(
      openat(package.get(), kChecksumFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  quelb::UniqueFile list(fdopen(fd.get(), "re"));
  if (!list) return false;
  fd.release();
  char line[1024];
  while (fgets(line, sizeof line, list.get()) != nullptr) {
    char c[32];
    char n[32];
    char listed[kPathBuffer];
    if (sscanf(line, "%31s %31s %4095s", c, n, listed) == 3 && !visit(c, n, listed)) return false;
  }
  return !ferror(list.get());
}

// The checksum and size that the checksum file lists for a name.
struct Sum {
  std::string crc;
  std::string size;
};

// The package's checksum file, read once: for each name the sum of the
// first line that lists it.
using Listing = std::unordered_map<std::string, Sum>;

Listing ReadListing() {
  Listing listing;
  EachListed([&listing](const char *c, const char *n, const char *listed) {
    listing.emplace(listed, Sum{c, n});
    return true;
  });
  return listing;
}

// The path by which a program started from here reads the file that fd
// holds open: that file itself, whatever stands at its name by then.
std::string OwnPath(int fd) {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// Files checked against the listing, handed to the checksum tool in runs:
// each opened and checked first, then read by the tool through its
// descriptor. Every line the tool prints is matched to its file by the path
// it was given.
class ToolCheck {
 public:
  explicit ToolCheck(const Listing &listing) : listing_(listing) {
    const long open = sysconf(_SC_OPEN_MAX);
    const size_t quarter = open > 0 ? static_cast<size_t>(open) / 4 : 1;
    runFiles_ = std::max<size_t>(1, std::min(kRunFiles, quarter));
  }

  // Adds name of dir (seen as `seen`), which must be the package's
  // `listed`: false as soon as it is known not to be, here or in the run of
  // the tool that it fills.
  bool Add(int dir, const char *name, const struct stat &seen, const std::string &listed) {
    if (!S_ISREG(seen.st_mode)) return false;
    const auto sum = listing_.find(listed);
    if (sum == listing_.end()) return false;
    // Non-blocking: what was swapped in at the name (a FIFO) never waits.
    quelb::UniqueFd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        std::to_string(st.st_size) != sum->second.size) {
      return false;
    }
    std::string path = OwnPath(fd.get());
    files_.push_back({std::move(fd), std::move(path), &sum->second, std::string()});
    return files_.size() < runFiles_ || Run();
  }

  // true when every file added is the package's.
  bool Done() { return Run(); }

 private:
  struct File {
    quelb::UniqueFd fd;
    std::string path;
    const Sum *sum;
    std::string line;  // the tool's line for it
  };

  // The tool over the files added since the last run.
  bool Run() {
    QUELB_LOG_NAME("updater.c");
    if (files_.empty()) return true;
    std::vector<File> files = std::move(files_);
    files_.clear();
    std::vector<char *> argv = {const_cast<char *>(kCksum), const_cast<char *>("-o"),
                                const_cast<char *>("3")};
    std::unordered_map<std::string_view, size_t> byPath;
    for (size_t i = 0; i < files.size(); ++i) {
      argv.push_back(files[i].path.data());
      byPath.emplace(files[i].path, i);
    }
    argv.push_back(nullptr);
    FILE *fp = QUELBProcPopenArgv(kCksum, "r", argv.data());
    if (fp == nullptr) {
      QUELB_LOG(LOG_ERR, "cksum popen failed!");
      return false;
    }
    {
      quelb::UniqueMalloc<char> buf;
      size_t cap = 0;
      ssize_t n;
      while ((n = getline(buf.addr(), &cap, fp)) >= 0) {
        std::string line(buf.get(), static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        // "<checksum> <size> <path as given>"
        char crc[32];
        char size[32];
        int at = 0;
        if (sscanf(line.c_str(), "%31s %31s %n", crc, size, &at) != 2) continue;
        const auto file = byPath.find(std::string_view(line).substr(static_cast<size_t>(at)));
        if (file != byPath.end()) files[file->second].line = std::move(line);
      }
    }
    const int status = QUELBProcPclose(fp);
    if (status != 0) {
      std::string paths;
      for (const File &f : files) paths += (paths.empty() ? "" : " ") + f.path;
      QUELB_LOG(LOG_ERR, "cksum of %s failed, wait status %d", paths.c_str(), status);
      return false;
    }
    for (const File &f : files) {
      char crc[32];
      char size[32];
      if (sscanf(f.line.c_str(), "%31s %31s", crc, size) != 2) {
        QUELB_LOG(LOG_ERR, "cksum of %s gave no checksum and size: [%s]", f.path.c_str(),
                  f.line.c_str());
        return false;
      }
      if (f.sum->crc != crc || f.sum->size != size) return false;
    }
    return true;
  }

  const Listing &listing_;
  size_t runFiles_;
  std::vector<File> files_;
};

// Walks name of dir, adding every file below it to check.
bool AddDir(int dir, const char *name, const std::string &listed, int depth, ToolCheck *check) {
  if (depth >= kMaxDepth) return false;
  quelb::UniqueFd sub(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::string> names;
  if (!sub || !Names(sub.get(), &names) || names.empty()) return false;
  for (const std::string &n : names) {
    const std::string below = listed + "/" + n;
    struct stat st;
    if (!Look(sub.get(), n.c_str(), &st)) return false;
    const bool same = S_ISDIR(st.st_mode) ? AddDir(sub.get(), n.c_str(), below, depth + 1, check)
                                          : check->Add(sub.get(), n.c_str(), st, below);
    if (!same) return false;
  }
  return true;
}

// Whether the path rel stands below dir, every name on the way the name
// itself (a link on the way is no directory).
bool StandsBelow(int dir, std::string_view rel) {
  quelb::UniqueFd held;
  int at = dir;
  for (;;) {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    const size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    if (slash == std::string_view::npos ||
        rel.find_first_not_of('/', slash) == std::string_view::npos) {
      return name.empty() || Holds(at, name.c_str());
    }
    held.reset(openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held) return false;
    at = held.get();
    rel.remove_prefix(slash + 1);
  }
}

// Calls fn(dir, base) with the directory of path open and path's last name.
template <typename F>
int AtPath(const char *path, F fn) {
  if (path == nullptr) return 0;
  const char *slash = strrchr(path, '/');
  const std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  quelb::UniqueFd fd = OpenDir(dir.c_str());
  return fd && fn(fd.get(), slash == nullptr ? path : slash + 1) ? 1 : 0;
}

}  // namespace

bool IsPackageFileAt(int dir, const char *name, const char *listed) noexcept {
  struct stat st;
  if (!Look(dir, name, &st) || !S_ISREG(st.st_mode)) return false;
  const Listing listing = ReadListing();
  ToolCheck check(listing);
  return check.Add(dir, name, st, listed) && check.Done();
}

bool IsPackageDirAt(int dir, const char *name, const std::string &listed) noexcept {
  const Listing listing = ReadListing();
  ToolCheck check(listing);
  return AddDir(dir, name, listed, 0, &check) && check.Done();
}

std::string FirstMissingListed(int dir, const char *entry, const char *name) noexcept {
  const size_t nameLen = strlen(name);
  std::string missing;
  EachListed([&](const char *, const char *, const char *listed) {
    if (strncmp(listed, name, nameLen) != 0 || listed[nameLen] != '/') return true;
    if (StandsBelow(dir, std::string(entry) + (listed + nameLen))) return true;
    missing = listed;
    return false;
  });
  return missing;
}

bool IsWholeCopyAt(int dir, const char *entry, const char *name) noexcept {
  struct stat st;
  if (!Look(dir, entry, &st)) return false;
  if (!S_ISDIR(st.st_mode)) return IsPackageFileAt(dir, entry, name);
  return IsPackageDirAt(dir, entry, name) && FirstMissingListed(dir, entry, name).empty();
}

}  // namespace package_files_check

int UPDTCksumLine(const char *path, std::string *line) noexcept {
  if (path == nullptr || line == nullptr) return -1;
  return package_files_check::ToolLine(path, line) ? 0 : -1;
}

int UPDTIsPackageFile(const char *staged, const char *name) noexcept {
  if (name == nullptr) return 0;
  return package_files_check::AtPath(staged, [name](int dir, const char *base) {
    return package_files_check::IsPackageFileAt(dir, base, name);
  });
}

int UPDTIsPackageDir(const char *staged, const char *name) noexcept {
  if (name == nullptr) return 0;
  return package_files_check::AtPath(staged, [name](int dir, const char *base) {
    return package_files_check::IsPackageDirAt(dir, base, name);
  });
}
