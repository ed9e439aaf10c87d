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

template <typename Visit>
void Walk(const std::string &dir, const std::string &prefix, Visit &visit) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || (prefix.empty() && name == "lost+found")) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    visit(prefix + name, path, st);
    if (S_ISDIR(st.st_mode)) Walk(path, prefix + name + "/", visit);
  }
  closedir(d);
}

}  // namespace detail

// Calls visit(name, path, st) for every entry below dir, a directory before
// what it holds: name relative to dir, path the entry's own, st its lstat;
// a file system's own "lost+found" at the top is left out, and links are
// not followed. Nothing when dir does not exist.
template <typename Visit>
void Walk(const std::string &dir, Visit &&visit) {
  detail::Walk(dir, "", visit);
}

// What a snapshot holds for the entry at path (st its lstat): "<dir>" for a
// directory, "-> target" for a link, else the content.
inline std::string Shown(const std::string &path, const struct stat &st) {
  if (S_ISDIR(st.st_mode)) return "<dir>";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return sandbox::ReadFile(path).value_or("(unreadable)");
}

// Every entry below dir: relative name -> content ("<dir>" for directories,
// "-> target" for links); a file system's own "lost+found" at the top is
// left out. Empty when dir does not exist.
inline std::map<std::string, std::string> Snapshot(const std::string &dir) {
  std::map<std::string, std::string> m;
  Walk(dir, [&m](const std::string &name, const std::string &path, const struct stat &st) {
    m[name] = Shown(path, st);
  });
  return m;
}

}  // namespace tree
