// A directory tree as a map, for comparing what a run left on a volume or a
// partition with what was there before.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/sandbox/sandbox.h"

namespace tree {

namespace detail {

inline void Walk(const std::string &dir, const std::string &prefix,
                 std::map<std::string, std::string> *out) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || (prefix.empty() && name == "lost+found")) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[prefix + name] = "<dir>";
      Walk(path, prefix + name + "/", out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      (*out)[prefix + name] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      (*out)[prefix + name] = sandbox::ReadFile(path).value_or("(unreadable)");
    }
  }
  closedir(d);
}

}  // namespace detail

// Every entry below dir: relative name -> content ("<dir>" for directories,
// "-> target" for links); a file system's own "lost+found" at the top is
// left out. Empty when dir does not exist.
inline std::map<std::string, std::string> Snapshot(const std::string &dir) {
  std::map<std::string, std::string> m;
  detail::Walk(dir, "", &m);
  return m;
}

}  // namespace tree
