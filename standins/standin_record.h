// Shared by the stand-ins: where they keep their fixtures and records inside
// the sandbox, and how they record a call.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace standin {

// Fixtures and records of the stand-ins, on the sandbox's private /run.
constexpr const char kDir[] = "/run/standin";

inline std::string Path(const char *name) { return std::string(kDir) + "/" + name; }

// Appends line (which ends with its newline) to <kDir>/<file>.
inline void AppendRecord(const std::string &file, const std::string &line) {
  mkdir(kDir, 0755);
  std::string path = Path(file.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

// Appends one line "arg1 arg2 ..." to <kDir>/<name>.args.
inline void RecordArgs(const char *name, int argc, char **argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line += '\n';
  AppendRecord(std::string(name) + ".args", line);
}

// The exit status chosen in <kDir>/<name>.status (a decimal number), else 0.
inline int ChosenStatus(const char *name) {
  std::string path = Path(name) + ".status";
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  int status = 0;
  if (fscanf(f, "%d", &status) != 1) status = 0;
  fclose(f);
  return status & 0xFF;
}

}  // namespace standin
