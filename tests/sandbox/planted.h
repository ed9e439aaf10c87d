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
//
// A Rival is a process of that account that takes the name before the code
// under test runs, and again whenever it finds the name freed while that
// code runs. Only the first take is certain; whether the rival or root wins
// a freed name is up to the scheduler, so the later takes are only counted
// and reported, and a correct program ends the same whichever side wins:
//
//   planted::Rival rival("/tmp/bootmnt", planted::Again::kDir);
//   ASSERT_TRUE(rival.ok());
//   ASSERT_TRUE(rival.tookFirst()) << "the name was not free before the run";
//   ... run the code under test ...
//   ASSERT_GE(rival.Stop(), 0) << "the rival did not end as it should";
//
// A FreshLocker is a process of that account that opens and locks every
// entry that appears beside a name under a fresh name of it, as root's puts
// make them ("<name>.XXXXXX"):
//
//   planted::FreshLocker locker("/tmp/checksum.vark.recover");
//   ASSERT_TRUE(locker.ok());
//   ... run the code under test ...
//   ASSERT_GE(locker.Stop(), 0) << "the locker did not end as it should";
//
// RootsOwnFile(path, mode) tells whether what root leaves at a name is a
// regular file of root's own, with one name and exactly that mode.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace planted {

inline constexpr uid_t kOther = sandbox::kNobodyUid;
inline constexpr gid_t kOtherGid = sandbox::kNobodyGid;

// In a child of the account's: waits until the watch has events to read
// (true) or the stop pipe is closed (false); a failure ends the child.
inline bool NextEvent(int stop, int watch) {
  for (;;) {
    struct pollfd wait[2] = {{stop, POLLIN, 0}, {watch, POLLIN, 0}};
    if (poll(wait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    return wait[0].revents == 0;
  }
}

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

// Whether root's own regular file stands at path, as root leaves it where
// another account may put names: owner and group root, one name (no second
// name that another account keeps), exactly mode. Used as
// EXPECT_TRUE(planted::RootsOwnFile(path, 0644)); a failure tells every way
// in which what stands there differs.
inline testing::AssertionResult RootsOwnFile(const std::string &path, mode_t mode) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return testing::AssertionFailure() << path << ": " << strerror(errno);
  std::string wrong;
  char part[96];
  if (!S_ISREG(st.st_mode)) {
    snprintf(part, sizeof part, "; not a regular file (type 0%o)", st.st_mode & S_IFMT);
    wrong += part;
  }
  if (st.st_uid != 0) wrong += "; owner " + std::to_string(st.st_uid);
  if (st.st_gid != 0) wrong += "; group " + std::to_string(st.st_gid);
  if (st.st_nlink != 1) wrong += "; " + std::to_string(st.st_nlink) + " names";
  if ((st.st_mode & 07777) != mode) {
    snprintf(part, sizeof part, "; mode %04o, not %04o", st.st_mode & 07777, mode);
    wrong += part;
  }
  if (wrong.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << path << wrong;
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

// What a Rival puts at its name, again and again.
enum class Again {
  kFile,      // a file of theirs holding "theirs\n"
  kLink,      // a link of theirs to kLinkTarget, a file of root's
  kEmptyDir,  // an empty directory of theirs
  kDir,       // a directory of theirs holding a file of theirs ("theirs")
};

inline const char *Label(Again again) {
  switch (again) {
    case Again::kFile:
      return "another account's file, again and again";
    case Again::kLink:
      return "another account's link to a file of root's, again and again";
    case Again::kEmptyDir:
      return "another account's empty directory, again and again";
    case Again::kDir:
      return "another account's directory holding a file, again and again";
  }
  return "?";
}

inline constexpr Again kAgain[] = {Again::kFile, Again::kLink, Again::kEmptyDir, Again::kDir};

// A process of the other account that puts a name of the given kind at
// path: once before the constructor returns (the first take, which
// tookFirst() tells; the name is free then unless the test put something
// there), then again whenever the name is removed or renamed, until it is
// told to stop. It never removes, renames or changes anything that stands
// at the name, its own or root's: whatever root puts there stays root's,
// and the rival only wins a name that root leaves free. While the name is
// taken it waits for the name to leave its directory (inotify) and tries
// again at once; whether it is quicker than root, which may put its own
// entry there in the same instant, is the scheduler's choice, and Stop()
// only counts and reports how often it won. It is not a child of the body
// (a traced run waits for any child), and runs until Stop(), which the
// destructor calls. kLinkTarget is made first for a link.
class Rival {
 public:
  Rival(const std::string &path, Again again) : path_(path) {
    if (again == Again::kLink && !sandbox::Exists(kLinkTarget) &&
        !sandbox::WriteFile(kLinkTarget, "root's\n")) {
      return;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    int stop[2], report[2];
    if (pipe2(stop, O_CLOEXEC) != 0) return;
    if (pipe2(report, O_CLOEXEC) != 0) {
      close(stop[0]);
      close(stop[1]);
      return;
    }
    // Everything the rival needs, before the fork.
    const std::string dirPath = path.substr(0, slash);
    const std::string basePath = path.substr(slash + 1);
    const std::string inside = path + "/theirs";
    const char *name = path.c_str();
    const char *dir = dirPath.c_str();
    const char *base = basePath.c_str();
    const char *file = inside.c_str();
    const pid_t middle = fork();
    if (middle == 0) {
      if (fork() != 0) _exit(0);  // the rival goes on, as init's child
      close(stop[1]);
      close(report[0]);
      // Ahead of the code under test for the processor when it wakes (root
      // may give that; the account could run on an idle processor as well).
      setpriority(PRIO_PROCESS, 0, -20);
      if (setgroups(0, nullptr) != 0 || setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
          setresuid(kOther, kOther, kOther) != 0) {
        _exit(1);
      }
      // Watched before the first try: no removal after it goes unseen.
      const int watch = inotify_init1(IN_CLOEXEC);
      if (watch < 0 || inotify_add_watch(watch, dir, IN_DELETE | IN_MOVED_FROM) < 0) _exit(1);
      const char first = PutOnce(again, name, file) ? 'y' : 'n';
      if (write(report[1], &first, 1) != 1) _exit(1);
      uint64_t puts = 0;  // after the first
      while (NextEvent(stop[0], watch)) {
        if (Freed(watch, base) && PutOnce(again, name, file)) ++puts;
      }
      if (write(report[1], &puts, sizeof puts) != static_cast<ssize_t>(sizeof puts)) _exit(1);
      _exit(0);
    }
    close(stop[0]);
    close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
    int status = 0;
    while (middle > 0 && waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    char first = 0;
    ok_ = middle > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ReadAll(&first, 1) &&
          (first == 'y' || first == 'n');
    took_first_ = ok_ && first == 'y';
  }
  ~Rival() { Stop(); }
  Rival(const Rival &) = delete;
  Rival &operator=(const Rival &) = delete;

  // True once the rival runs.
  bool ok() const { return ok_; }

  // True when its first try, before the constructor returned, put its name
  // at path: the name was the rival's before the code under test ran.
  bool tookFirst() const { return took_first_; }

  // Tells the rival to stop and waits until it has ended: how many names it
  // put at path after the first take, each at a name that had been freed
  // (printed as well, for the record), or -1 when it did not run or end as
  // it should.
  long long Stop() {
    if (stop_ < 0) return puts_;
    close(stop_);
    stop_ = -1;
    uint64_t puts = 0;
    char more = 0;
    // Its count, then the end of the pipe: its last write end closed.
    const bool ended = ReadAll(&puts, sizeof puts) && read(report_, &more, 1) == 0;
    close(report_);
    report_ = -1;
    puts_ = ok_ && ended ? static_cast<long long>(puts) : -1;
    if (puts_ >= 0) {
      printf(
          "rival at %s: %s before the code under test ran, and again %lld time(s) after it was "
          "freed\n",
          path_.c_str(), took_first_ ? "took the name" : "did not take the name", puts_);
      fflush(stdout);
    }
    return puts_;
  }

 private:
  // One try at the name; true when the rival put its name there.
  static bool PutOnce(Again again, const char *name, const char *file) {
    switch (again) {
      case Again::kFile: {
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        const bool written = write(fd, "theirs\n", 7) == 7;
        return close(fd) == 0 && written;
      }
      case Again::kLink:
        return symlink(kLinkTarget, name) == 0;
      case Again::kEmptyDir:
        return mkdir(name, 0777) == 0;
      case Again::kDir: {
        if (mkdir(name, 0777) != 0) return false;
        // Into what stands at the name by now, which may be root's already.
        const int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) close(fd);
        return true;
      }
    }
    return false;
  }

  // Reads the events at hand: true when one tells that base left the
  // watched directory (or events were lost).
  static bool Freed(int watch, const char *base) {
    alignas(struct inotify_event) char buf[4096];
    const ssize_t n = read(watch, buf, sizeof buf);
    bool freed = false;
    for (ssize_t at = 0; n > 0 && at < n;) {
      const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(buf + at);
      if ((e->mask & IN_Q_OVERFLOW) != 0 || (e->len > 0 && strcmp(e->name, base) == 0))
        freed = true;
      at += static_cast<ssize_t>(sizeof *e + e->len);
    }
    return freed;
  }

  bool ReadAll(void *buf, size_t size) {
    char *p = static_cast<char *>(buf);
    while (size > 0) {
      const ssize_t n = read(report_, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool ok_ = false;
  bool took_first_ = false;
  std::string path_;
  int stop_ = -1;
  int report_ = -1;
  long long puts_ = -1;
};

// A process of the other account that watches the directory of path
// (inotify, from before the constructor returns) and tries every entry that
// appears there (made or moved in) under a fresh name of path: "<base>."
// and six letters or digits. It tries each as soon as it sees it, and with
// Tries::kOnEveryChange again whenever it sees it written to or given
// another mode or owner: it opens it (never following a link, waiting on a
// FIFO or taking a terminal) and takes a shared lock on it without waiting,
// and keeps what it opened and locked until it is told to stop: the account
// that watches /tmp to make root wait on a lock. With `report`, it tells
// each try over a pipe, which Outcome() and Settle() read. It is not a child
// of the body, and runs until Stop(), which the destructor calls.
enum class Tries {
  kOnce,           // when the entry appears
  kOnEveryChange,  // and again at every change to it
};

class FreshLocker {
 public:
  explicit FreshLocker(const std::string &path, bool report = false, Tries again = Tries::kOnce)
      : settled_(path + ".settled") {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    int stop[2], done[2], tries[2] = {-1, -1};
    if (pipe2(stop, O_CLOEXEC) != 0) return;
    if (pipe2(done, O_CLOEXEC) != 0 || (report && pipe2(tries, O_CLOEXEC) != 0)) {
      for (int fd : {stop[0], stop[1], done[0], done[1], tries[0], tries[1]})
        if (fd >= 0) close(fd);
      return;
    }
    const std::string dirPath = path.substr(0, slash);
    const std::string basePath = path.substr(slash + 1);
    const std::string settledPath = settled_.substr(slash + 1);
    const char *dir = dirPath.c_str();
    const char *base = basePath.c_str();
    const char *settled = settledPath.c_str();
    const uint32_t events =
        IN_CREATE | IN_MOVED_TO | (again == Tries::kOnEveryChange ? IN_MODIFY | IN_ATTRIB : 0);
    const pid_t middle = fork();
    if (middle == 0) {
      if (fork() != 0) _exit(0);  // the locker goes on, as init's child
      close(stop[1]);
      close(done[0]);
      if (tries[0] >= 0) close(tries[0]);
      setpriority(PRIO_PROCESS, 0, -20);
      if (setgroups(0, nullptr) != 0 || setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
          setresuid(kOther, kOther, kOther) != 0) {
        _exit(1);
      }
      const int watch = inotify_init1(IN_CLOEXEC);
      const int at = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (watch < 0 || at < 0 || inotify_add_watch(watch, dir, events) < 0) _exit(1);
      const char ready = 'y';
      if (write(done[1], &ready, 1) != 1) _exit(1);
      uint64_t locked = 0;
      while (NextEvent(stop[0], watch)) {
        alignas(struct inotify_event) char buf[4096];
        const ssize_t n = read(watch, buf, sizeof buf);
        for (ssize_t next = 0; n > 0 && next < n;) {
          const struct inotify_event *e =
              reinterpret_cast<const struct inotify_event *>(buf + next);
          next += static_cast<ssize_t>(sizeof *e + e->len);
          if (e->len != 0 && strcmp(e->name, settled) == 0 && (e->mask & IN_CREATE) != 0) {
            // Settle(): every event before this one was tried.
            const Try mark = {{}, kSettled};
            if (tries[1] >= 0 && write(tries[1], &mark, sizeof mark) != sizeof mark) _exit(1);
            continue;
          }
          if (e->len == 0 || !IsFreshNameOf(e->name, base)) continue;
          Try tried = {};
          snprintf(tried.name, sizeof tried.name, "%s", e->name);
          const int fd =
              openat(at, e->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
          if (fd < 0) {
            tried.err = errno;
          } else if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
            tried.err = errno;
            close(fd);
          } else {
            ++locked;  // kept open and locked until the end
          }
          if (tries[1] >= 0 && write(tries[1], &tried, sizeof tried) != sizeof tried) _exit(1);
        }
      }
      if (write(done[1], &locked, sizeof locked) != static_cast<ssize_t>(sizeof locked)) _exit(1);
      _exit(0);
    }
    close(stop[0]);
    close(done[1]);
    if (tries[1] >= 0) close(tries[1]);
    stop_ = stop[1];
    done_ = done[0];
    tries_ = tries[0];
    int status = 0;
    while (middle > 0 && waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    char ready = 0;
    ok_ = middle > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
          read(done_, &ready, 1) == 1 && ready == 'y';
  }
  ~FreshLocker() {
    Stop();
    if (tries_ >= 0) close(tries_);
  }
  FreshLocker(const FreshLocker &) = delete;
  FreshLocker &operator=(const FreshLocker &) = delete;

  // True once the locker watches.
  bool ok() const { return ok_; }

  // With `report`: waits until the locker has tried the entry `name` (a
  // last name) and tells what it got at its first try: 0 when it opened and
  // locked it, else the errno of the open or of the lock; -1 when it ended
  // first.
  int Outcome(const std::string &name) {
    for (;;) {
      const auto found = outcomes_.find(name);
      if (found != outcomes_.end()) return found->second;
      if (ReadTry() == nullptr) return -1;
    }
  }

  // With `report`: makes and removes "<path>.settled" (root may, in the
  // sticky directory), and waits until the locker has seen it made, that is
  // until it has tried every entry made or changed before: every try it
  // made so far, in order, as a last name and what Outcome() tells for it;
  // false when it ended first.
  bool Settle(std::vector<std::pair<std::string, int>> *made) {
    const int fd = open(settled_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || close(fd) != 0 || unlink(settled_.c_str()) != 0) return false;
    for (;;) {
      const Try *tried = ReadTry();
      if (tried == nullptr) return false;
      if (tried->err == kSettled) break;
    }
    *made = tries_made_;
    return true;
  }

  // Tells the locker to stop and waits until it has ended: how many entries
  // it opened and locked (printed as well, for the record), or -1 when it
  // did not run or end as it should.
  long long Stop() {
    if (stop_ < 0) return locked_;
    close(stop_);
    stop_ = -1;
    uint64_t locked = 0;
    char more = 0;
    const bool ended = read(done_, &locked, sizeof locked) == static_cast<ssize_t>(sizeof locked) &&
                       read(done_, &more, 1) == 0;
    close(done_);
    done_ = -1;
    locked_ = ok_ && ended ? static_cast<long long>(locked) : -1;
    if (locked_ >= 0) {
      printf("fresh locker: opened and locked %lld fresh entries\n", locked_);
      fflush(stdout);
    }
    return locked_;
  }

 private:
  struct Try {
    char name[256];
    int err;
  };
  // What a Try holds for the locker's sight of "<path>.settled".
  static constexpr int kSettled = -2;

  // Reads the next try the locker reported and records it: null when it
  // ended first.
  const Try *ReadTry() {
    size_t got = 0;
    while (got < sizeof last_) {
      const ssize_t n = read(tries_, reinterpret_cast<char *>(&last_) + got, sizeof last_ - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      got += static_cast<size_t>(n);
    }
    if (last_.err != kSettled) {
      outcomes_.emplace(last_.name, last_.err);
      tries_made_.emplace_back(last_.name, last_.err);
    }
    return &last_;
  }

  // "<base>." and six letters or digits.
  static bool IsFreshNameOf(const char *name, const char *base) {
    const size_t len = strlen(base);
    if (strncmp(name, base, len) != 0 || name[len] != '.' || strlen(name) != len + 7) return false;
    for (const char *c = name + len + 1; *c != '\0'; ++c) {
      if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')))
        return false;
    }
    return true;
  }

  bool ok_ = false;
  int stop_ = -1;
  int done_ = -1;
  int tries_ = -1;
  long long locked_ = -1;
  std::string settled_;
  std::map<std::string, int> outcomes_;  // each entry's first try
  std::vector<std::pair<std::string, int>> tries_made_;
  Try last_ = {};
};

}  // namespace planted
