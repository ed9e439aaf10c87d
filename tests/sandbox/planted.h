// Names that another account of the appliance puts where root looks (/tmp):
// made inside a body by a process of that account, as it could make them, so
// that a test shows what root does with them.
//
//   ASSERT_TRUE(planted::File("/tmp/.ha.running"));          // uid 65534's
//   ASSERT_TRUE(planted::File("/tmp/x", "", 0666, 1000));    // uid 1000's
//   ASSERT_TRUE(planted::Symlink("/tmp/upd@te", "/volume1/upd@te"));
//
// A second name of a file of root's: the account may make one only of a file
// it may read and write (the kernel's protected_hardlinks), so the test's
// own file of root's is made 0666 first (RootFileToLink).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/sandbox/sandbox.h"

namespace planted {

inline constexpr uid_t kOther = sandbox::kNobodyUid;
inline constexpr gid_t kOtherGid = sandbox::kNobodyGid;

// Runs fn in a child process of the body as the account uid, by default the
// other account, with its group (kOtherGid for kOther, else the group of the
// same number) and no supplementary groups: true when fn returned true.
inline bool AsOther(const std::function<bool()> &fn, uid_t uid = kOther) {
  const gid_t gid = uid == kOther ? kOtherGid : static_cast<gid_t>(uid);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const bool ok = setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
                    setresuid(uid, uid, uid) == 0 && fn();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A regular file of the other account (or of the account uid) holding
// content, with exactly mode.
inline bool File(const std::string &path, const std::string &content = "", mode_t mode = 0644,
                 uid_t uid = kOther) {
  const auto make = [&] {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool ok =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
        fchmod(fd, mode) == 0;
    return close(fd) == 0 && ok;
  };
  return AsOther(make, uid);
}

// A symbolic link of the other account at path, to target.
inline bool Symlink(const std::string &path, const std::string &target) {
  return AsOther([&] { return symlink(target.c_str(), path.c_str()) == 0; });
}

// A second name, made by the other account, of the file at existing.
inline bool HardLink(const std::string &path, const std::string &existing) {
  return AsOther([&] { return link(existing.c_str(), path.c_str()) == 0; });
}

// A directory of the other account with exactly mode.
inline bool Dir(const std::string &path, mode_t mode = 0755) {
  return AsOther([&] { return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0; });
}

// A file of root's that the other account may give a second name to.
inline bool RootFileToLink(const std::string &path, const std::string &content = "") {
  return sandbox::WriteFile(path, content, 0666);
}

// The kinds of names the other account puts at a name of root's, each with
// what it needs.
enum class Kind {
  kFile,      // a regular file of theirs
  kLink,      // a link of theirs to a file of root's ("/run/planted.target")
  kHardLink,  // their second name of a file of root's ("/tmp/planted.shared")
};

inline const char *Label(Kind kind) {
  switch (kind) {
    case Kind::kFile:
      return "another account's file";
    case Kind::kLink:
      return "another account's link to a file of root's";
    case Kind::kHardLink:
      return "another account's second name of a file of root's";
  }
  return "?";
}

inline constexpr Kind kKinds[] = {Kind::kFile, Kind::kLink, Kind::kHardLink};

// Root's file that links point to, and the one that is given a second name.
inline constexpr char kLinkTarget[] = "/run/planted.target";
inline constexpr char kShared[] = "/tmp/planted.shared";

// Puts a name of the given kind at path. The file of theirs holds content;
// the file of root's that a link or a second name needs is made first, with
// content, unless it exists.
inline bool Put(Kind kind, const std::string &path, const std::string &content = "") {
  switch (kind) {
    case Kind::kFile:
      return File(path, content);
    case Kind::kLink:
      return (sandbox::Exists(kLinkTarget) || sandbox::WriteFile(kLinkTarget, content)) &&
             Symlink(path, kLinkTarget);
    case Kind::kHardLink:
      return (sandbox::Exists(kShared) || RootFileToLink(kShared, content)) &&
             HardLink(path, kShared);
  }
  return false;
}

}  // namespace planted
