// Fixed names in a world-writable directory: what another account puts there
// is never honoured, adopted or followed; what root made is. The directory
// here is a sticky, world-writable scratch directory standing for /tmp, and
// "another account" is uid 65534. renameat2, flock, open and fchmod are
// replaced for this program so that a test can put something at a name, or
// take it away, right before a new entry is put there, locked, opened or
// given its mode beside it, or opened by a sweep, as another process may.
// The cases that clear a name run in the sandbox appliance, which receives
// the line logged for a directory moved aside.
#include "support/internal/fixed_name.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "tests/sandbox/planted.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/fchmod_hook.h"
#include "tests/support/flock_hook.h"
#include "tests/support/log_match.h"
#include "tests/support/open_hook.h"
#include "tests/support/rename_hook.h"
#include "tests/support/scratch.h"

namespace {

constexpr uid_t kOther = 65534;

// What a test finds at the name before the call.
enum class Found {
  kNothing,
  kRootFile,
  kOtherFile,
  kRootLink,  // a link of root's to a file of root's
  kHardLink,  // a second name of a file of root's
  kRootFifo,
  kRootDir,
  kRootDirFull,  // holding a file
  kOtherDir,
  kOtherDirFull,  // holding a file
  kOtherDirLink,  // a link of another account's to a directory of root's
  kOtherLink,     // a link of another account's to root's file
  kOtherFifo,
};

struct Place {
  scratch::Dir dir{"fixed_name"};
  std::string name = dir / "name";
  std::string target = dir / "target";  // what links point to; root's, 0600
  std::string elsewhere = dir / "elsewhere";

  Place() {
    EXPECT_EQ(chmod(dir.path().c_str(), 01777), 0);
    EXPECT_TRUE(scratch::Write(target, "secret\n", 0600));
    EXPECT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  }

  // Lays found out at the name: false when any step of it failed.
  bool Put(Found found) {
    const char *n = name.c_str();
    switch (found) {
      case Found::kNothing:
        return true;
      case Found::kRootFile:
        return scratch::Write(name, "root\n", 0644);
      case Found::kOtherFile:
        return scratch::Write(name, "evil=1\n", 0666) && lchown(n, kOther, kOther) == 0;
      case Found::kRootLink:
        return symlink(target.c_str(), n) == 0;
      case Found::kHardLink:
        return link(target.c_str(), n) == 0;
      case Found::kRootFifo:
        return mkfifo(n, 0644) == 0;
      case Found::kRootDir:
        return mkdir(n, 0700) == 0;
      case Found::kRootDirFull:
        return mkdir(n, 0700) == 0 && scratch::Write(name + "/inside", "x", 0644);
      case Found::kOtherDir:
        return mkdir(n, 0777) == 0 && chmod(n, 0777) == 0 && lchown(n, kOther, kOther) == 0;
      case Found::kOtherDirFull:
        return mkdir(n, 0777) == 0 && chmod(n, 0777) == 0 &&
               scratch::Write(name + "/inside", "x", 0644) && lchown(n, kOther, kOther) == 0;
      case Found::kOtherDirLink:
        return symlink(elsewhere.c_str(), n) == 0 && lchown(n, kOther, kOther) == 0;
      case Found::kOtherLink:
        return symlink(target.c_str(), n) == 0 && lchown(n, kOther, kOther) == 0;
      case Found::kOtherFifo:
        return mkfifo(n, 0666) == 0 && chmod(n, 0666) == 0 && lchown(n, kOther, kOther) == 0;
    }
    return false;
  }

  // Takes away what stands at the name, as the account that put it there
  // would: false when any step of it failed.
  bool Remove() {
    const std::string inside = name + "/inside";
    if (scratch::Exists(inside) && unlink(inside.c_str()) != 0) return false;
    return unlink(name.c_str()) == 0 || (errno == EISDIR && rmdir(name.c_str()) == 0);
  }
};

// The names in a directory but the ones a Place lays out itself.
std::vector<std::string> Others(const Place &place) {
  std::vector<std::string> names;
  DIR *d = opendir(place.dir.path().c_str());
  if (!d) return {"<unreadable>"};
  while (const struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && n != place.name.substr(place.name.rfind('/') + 1) &&
        n != "target" && n != "elsewhere")
      names.push_back(n);
  }
  closedir(d);
  return names;
}

// "fixed_name.c:<n> <name> is a directory of uid 65534 that holds something"
std::string MovedLine(const Place &place) {
  return "fixed_name.c:# " + place.name + " is a directory of uid 65534 that holds something";
}

// Another account's directory that held "inside" (Found::kOtherDirFull) was
// moved aside since mark, whole and still theirs, to a fresh name beside its
// own ("name.XXXXXX"), and the move was logged.
void ExpectMovedAside(const Place &place, size_t mark) {
  const std::vector<std::string> others = Others(place);
  ASSERT_EQ(others.size(), 1u);
  const std::string &aside = others[0];
  EXPECT_EQ(aside.size(), strlen("name.XXXXXX")) << aside;
  EXPECT_EQ(aside.rfind("name.", 0), 0u) << aside;
  const std::string path = place.dir / aside;
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(scratch::Names(path), std::vector<std::string>{"inside"});
  EXPECT_EQ(scratch::Read(path + "/inside"), "x");
  EXPECT_EQ(logmatch::CountSince(mark, MovedLine(place) + ": moved aside to " + path), 1)
      << logmatch::TextsSince(mark);
}

// Runs check(row, place, mark) for every row in the sandbox appliance, each
// with a fresh Place that holds what the row found there and the syslog mark
// before the call.
template <typename Row, size_t N, typename Check>
void InEachPlace(const Row (&rows)[N], Check check) {
  sandbox::Run(sandbox::Appliance(), [&rows, &check] {
    for (const Row &row : rows) {
      SCOPED_TRACE(row.label);
      Place place;
      ASSERT_TRUE(place.Put(row.found));
      check(row, place, sandbox::SyslogMark());
    }
  });
}

TEST(FixedName, OnlyWhatRootMadeIsHonoured) {
  struct Row {
    const char *label;
    Found found;
    bool made;
    bool file;
    bool dir;
  } rows[] = {
      {"nothing", Found::kNothing, false, false, false},
      {"root's file", Found::kRootFile, true, true, false},
      {"another account's file", Found::kOtherFile, false, false, false},
      {"root's link to root's file", Found::kRootLink, true, false, false},
      {"second name of root's file", Found::kHardLink, false, false, false},
      {"root's FIFO", Found::kRootFifo, true, false, false},
      {"root's directory", Found::kRootDir, true, false, true},
      {"another account's directory", Found::kOtherDir, false, false, false},
      {"link to root's directory", Found::kOtherDirLink, false, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    Place place;
    ASSERT_TRUE(place.Put(row.found));
    EXPECT_EQ(quelb::IsRootMade(place.name.c_str()), row.made);
    EXPECT_EQ(quelb::IsRootFile(place.name.c_str()), row.file);
    EXPECT_EQ(quelb::IsRootDir(place.name.c_str()), row.dir);
  }
}

// The update directory of a group update may lie in /tmp: it is taken only
// when root made it and nobody else may write into it.
TEST(FixedName, RootOnlyDirIsRootsAndWritableByNobodyElse) {
  struct Row {
    const char *label;
    Found found;
    mode_t mode;  // set on what stands there (0: as made)
    bool want;
  } rows[] = {
      {"root's directory 0755", Found::kRootDir, 0755, true},
      {"root's directory 0700", Found::kRootDir, 0, true},
      {"root's directory writable by its group", Found::kRootDir, 0775, false},
      {"root's directory writable by others", Found::kRootDir, 0757, false},
      {"root's directory writable by all, sticky", Found::kRootDir, 01777, false},
      {"another account's directory 0755", Found::kOtherDir, 0755, false},
      {"another account's link to root's directory", Found::kOtherDirLink, 0, false},
      {"root's file", Found::kRootFile, 0, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    Place place;
    ASSERT_TRUE(place.Put(row.found));
    if (row.mode != 0) {
      ASSERT_EQ(chmod(place.name.c_str(), row.mode), 0);
    }
    struct stat st;
    ASSERT_EQ(lstat(place.name.c_str(), &st), 0);
    EXPECT_EQ(quelb::IsRootOnlyDir(st), row.want);
  }
}

// Where every account may put names, and only their owners remove them.
TEST(FixedName, SharedDirIsWritableByAllAndSticky) {
  struct Row {
    const char *label;
    mode_t mode;       // of the directory that holds the name
    bool throughLink;  // the path leads there through a link
    const char *name;  // after the directory's path
    bool want;
  } rows[] = {
      {"writable by all, sticky", 01777, false, "/name", true},
      {"writable by all, not sticky (a share)", 0777, false, "/name", false},
      {"sticky, writable by its group only", 01775, false, "/name", false},
      {"writable by root only", 0755, false, "/name", false},
      {"reached through a link", 01777, true, "/name", true},
      {"name with trailing slashes", 01777, false, "/name//", true},
      {"name with trailing slashes, writable by root only", 0755, false, "/name//", false},
      {"directory that does not exist", 0755, false, "/missing/name", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    Place place;
    const std::string parent = place.dir / "parent";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(chmod(parent.c_str(), row.mode), 0);
    ASSERT_EQ(mkdir((parent + "/name").c_str(), 0755), 0);
    std::string path = parent;
    if (row.throughLink) {
      path = place.dir / "link";
      ASSERT_EQ(symlink(parent.c_str(), path.c_str()), 0);
    }
    path += row.name;
    EXPECT_EQ(quelb::InSharedDir(path.c_str()), row.want) << path;
  }
  // The directory that holds a name without a directory part is the current
  // one.
  Place place;
  const std::string here = place.dir / "elsewhere";
  ASSERT_EQ(chmod(here.c_str(), 01777), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(here.c_str()), 0);
  EXPECT_TRUE(quelb::InSharedDir("name"));
  ASSERT_EQ(chmod(here.c_str(), 0755), 0);
  EXPECT_FALSE(quelb::InSharedDir("name"));
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(quelb::InSharedDir(nullptr));
}

// The name of a package's directory, walked step by step from where it
// starts: in the sticky /tmp every step must be root's own real directory
// that others may not write to, whatever "." and ".." and links around it
// say; links that root made elsewhere are followed; and the walk must end
// at the directory entered. A name not entered is judged the same way
// (DirIsKept).
TEST(FixedName, EnteredDirIsJudgedStepByStep) {
  struct Row {
    const char *label;
    const char *name;
    bool want;
    const char *from = "/";
    const char *entered = nullptr;  // relative to from; by default name
    // DirIsKept(name) from `from`, for a row that enters another directory;
    // otherwise it is want.
    bool nameKept = false;
  };
  const Row rows[] = {
      {"root's directory in /tmp", "/tmp/root/pkg", true},
      {"the same with a trailing slash", "/tmp/root/pkg/", true},
      {"the same with \".\" steps", "/tmp/./root/./pkg/.", true},
      {"the same up again with \"..\"", "/tmp/root/pkg/..", true},
      {"the same from a directory that holds it", "pkg", true, "/tmp/root"},
      {"root's directory writable by its group in /tmp", "/tmp/group", true},
      {"root's directory below another account's in /tmp", "/tmp/theirs/pkg", false},
      {"another account's directory left again by \"..\"", "/tmp/theirs/../root/pkg", false},
      {"\"..\" out of another account's directory in /tmp", "../root/pkg", false, "/tmp/theirs"},
      {"a name from within another account's directory in /tmp", "pkg", false, "/tmp/theirs"},
      {"/tmp itself", "/tmp", false},
      {"another account's link in /tmp", "/tmp/link", false},
      {"another account's link in /tmp, as link/.", "/tmp/link/.", false},
      {"another account's link in /tmp, as link/", "/tmp/link/", false},
      {"another account's link in /tmp, as link/..", "/tmp/link/..", false},
      {"root's own link in /tmp", "/tmp/rootlink/", false},
      {"another account's directory where others may not write", "/run/t/theirs/pkg", true},
      {"root's absolute link elsewhere", "/run/t/abs", true},
      {"root's relative link elsewhere", "/run/t/rel/", true},
      {"\"..\" after root's link", "/run/t/abs/../pkg", true},
      {"root's link elsewhere to another account's link in /tmp", "/run/t/tothem", false},
      {"links that lead round in a circle", "/run/t/loop/x", false, "/", "/tmp/root/pkg"},
      {"a name that leads elsewhere than the directory entered", "/tmp/root", false, "/",
       "/tmp/root/pkg", true},
  };
  sandbox::Run(sandbox::Appliance(), [&rows] {
    ASSERT_EQ(chmod("/", 0755), 0);
    ASSERT_EQ(system("mkdir -p /tmp/root/pkg /run/t && chmod 0775 /tmp/root/pkg && "
                     "mkdir -m 0775 /tmp/group && mkdir -m 0755 /tmp/theirs /tmp/theirs/pkg && "
                     "chown 65534:65534 /tmp/theirs && ln -s /tmp/root/pkg /tmp/rootlink && "
                     "ln -s /tmp/root/pkg /run/t/abs && ln -s ../../tmp/root/pkg /run/t/rel && "
                     "ln -s /tmp/link /run/t/tothem && ln -s loop /run/t/loop && "
                     "mkdir -m 0755 /run/t/theirs /run/t/theirs/pkg && "
                     "chown 65534:65534 /run/t/theirs /run/t/theirs/pkg"),
              0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Another account's link, as it would make it.
      const bool made =
          setgid(kOther) == 0 && setuid(kOther) == 0 && symlink("/tmp/root/pkg", "/tmp/link") == 0;
      _exit(made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    for (const Row &row : rows) {
      SCOPED_TRACE(row.label);
      const quelb::UniqueFd from(open(row.from, O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(from);
      ASSERT_EQ(fchdir(from.get()), 0);
      // The same walk for the name not entered, from the current directory.
      struct stat kept;
      const bool nameKept = row.entered ? row.nameKept : row.want;
      const bool isKept = quelb::DirIsKept(row.name, &kept);
      EXPECT_EQ(isKept, nameKept) << row.name;
      struct stat named;
      if (isKept && stat(row.name, &named) == 0) {
        EXPECT_EQ(kept.st_dev, named.st_dev);
        EXPECT_EQ(kept.st_ino, named.st_ino);
      }
      ASSERT_EQ(chdir(row.entered ? row.entered : row.name), 0) << strerror(errno);
      EXPECT_EQ(quelb::EnteredDirIsTrusted(from.get(), row.name), row.want) << row.name;
    }
  });
}

// Another account's directory that holds something is moved aside; root's
// own stays.
TEST(FixedName, CreateFreshNeverTakesWhatItFinds) {
  struct Row {
    const char *label;
    Found found;
    bool made;
  } rows[] = {
      {"nothing", Found::kNothing, true},
      {"root's file", Found::kRootFile, true},
      {"another account's file", Found::kOtherFile, true},
      {"link", Found::kRootLink, true},
      {"second name", Found::kHardLink, true},
      {"FIFO", Found::kRootFifo, true},
      {"another account's empty directory", Found::kOtherDir, true},
      {"another account's directory holding a file", Found::kOtherDirFull, true},
      {"root's directory holding a file", Found::kRootDirFull, false},
  };
  InEachPlace(rows, [](const Row &row, const Place &place, size_t mark) {
    const mode_t old_umask = umask(0777);
    errno = 0;
    quelb::UniqueFd fd = quelb::CreateFresh(place.name.c_str(), O_WRONLY, 0644);
    const int err = errno;
    umask(old_umask);
    // What links pointed to is untouched whatever happens.
    EXPECT_EQ(scratch::Read(place.target), "secret\n");
    struct stat target;
    ASSERT_EQ(stat(place.target.c_str(), &target), 0);
    EXPECT_EQ(target.st_mode & 07777, 0600u);
    if (!row.made) {
      EXPECT_FALSE(fd);
      EXPECT_EQ(err, ENOTEMPTY);
      EXPECT_EQ(scratch::Read(place.name + "/inside"), "x");
      EXPECT_EQ(Others(place), std::vector<std::string>{});
      EXPECT_EQ(logmatch::CountSince(mark, "*"), 0) << logmatch::TextsSince(mark);
      return;
    }
    ASSERT_TRUE(fd);
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_TRUE(quelb::IsRootFile(st));
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the umask must not matter";
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(st.st_ino, target.st_ino);
    ASSERT_EQ(write(fd.get(), "new\n", 4), 4);
    EXPECT_EQ(scratch::Read(place.name), "new\n");
    if (row.found == Found::kOtherDirFull) {
      ExpectMovedAside(place, mark);
    } else {
      EXPECT_EQ(Others(place), std::vector<std::string>{});
    }
  });
}

// The functions that put a new entry of root's at a fixed name, each as a
// call that gives 0 or -1 with errno. Each puts "new\n" in its file (with
// exactly mode 0644), or makes its directory 0755; a descriptor it gives
// must be the file that stands at the name afterwards.
struct Putter {
  const char *label;
  bool dir;  // it puts a directory
  std::function<int(const std::string &name)> put;
};

// 0 when fd is open on what stands at name, else -1 with errno EBADF.
int OpenOnTheName(int fd, const std::string &name) {
  struct stat opened, there;
  if (fd >= 0 && fstat(fd, &opened) == 0 && lstat(name.c_str(), &there) == 0 &&
      opened.st_ino == there.st_ino && opened.st_dev == there.st_dev)
    return 0;
  errno = EBADF;
  return -1;
}

const Putter kPutters[] = {
    {"CreateFresh", false,
     [](const std::string &name) {
       quelb::UniqueFd fd = quelb::CreateFresh(name.c_str(), O_WRONLY, 0644, "new\n");
       return fd ? OpenOnTheName(fd.get(), name) : -1;
     }},
    {"OpenOrMakeRootFile", false,
     [](const std::string &name) {
       quelb::UniqueFd fd = quelb::OpenOrMakeRootFile(name.c_str(), O_RDWR, 0644, "new\n");
       return fd ? OpenOnTheName(fd.get(), name) : -1;
     }},
    {"WriteFresh", false,
     [](const std::string &name) {
       const int code = quelb::WriteFresh(name.c_str(), "new\n", 0644, "t.c");
       if (code == 0) return 0;
       // No file made: errno tells why.
       if (code != QUELB_ERR_OPEN) errno = code == QUELB_ERR_RENAME ? EEXIST : EIO;
       return -1;
     }},
    {"MakeRootDir", true,
     [](const std::string &name) { return quelb::MakeRootDir(name.c_str(), 0755); }},
};

// What a put ends in.
enum class Ends {
  kPut,      // root's new entry stands at the name
  kKept,     // root's entry that stood there stays and is taken (0)
  kRefused,  // root's entry that stood there stays, and the call fails
};

// After putter's call with result (and err) ended as `ends` with `found`
// at the name since the call began: checks the name, and that what another
// account put there is gone or, a directory that holds something, moved
// aside since mark. The target of links is untouched.
void ExpectEnded(const Putter &putter, Ends ends, int want_errno, Found found, int result, int err,
                 const Place &place, size_t mark) {
  EXPECT_EQ(scratch::Read(place.target), "secret\n");
  struct stat st;
  ASSERT_EQ(lstat(place.name.c_str(), &st), 0) << "nothing at the name";
  if (ends == Ends::kRefused) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, want_errno);
  } else {
    EXPECT_EQ(result, 0) << strerror(err);
  }
  if (ends == Ends::kPut) {
    EXPECT_EQ(st.st_uid, 0u);
    if (putter.dir) {
      EXPECT_TRUE(quelb::IsRootDir(place.name.c_str()));
      EXPECT_EQ(st.st_mode & 07777, 0755u) << "the umask must not matter";
      EXPECT_EQ(scratch::Names(place.name), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(quelb::IsRootFile(st));
      EXPECT_EQ(st.st_mode & 07777, 0644u) << "the umask must not matter";
      EXPECT_EQ(scratch::Read(place.name), "new\n");
    }
  } else if (found == Found::kRootFile) {
    EXPECT_TRUE(quelb::IsRootFile(st));
    EXPECT_EQ(scratch::Read(place.name), "root\n");
  } else {
    EXPECT_TRUE(quelb::IsRootDir(place.name.c_str()));
    EXPECT_EQ(scratch::Names(place.name), found == Found::kRootDirFull
                                              ? std::vector<std::string>{"inside"}
                                              : std::vector<std::string>{});
  }
  if (found == Found::kOtherDirFull) {
    ExpectMovedAside(place, mark);
  } else {
    EXPECT_EQ(Others(place), std::vector<std::string>{}) << "a new entry stayed beside the name";
    EXPECT_EQ(logmatch::CountSince(mark, "*"), 0) << logmatch::TextsSince(mark);
  }
}

// What another account may put at the name while a put is under way.
struct Theirs {
  const char *label;
  Found found;
};
const Theirs kTheirs[] = {
    {"another account's file", Found::kOtherFile},
    {"another account's link", Found::kOtherLink},
    {"another account's FIFO", Found::kOtherFifo},
    {"another account's empty directory", Found::kOtherDir},
    {"another account's directory holding a file", Found::kOtherDirFull},
};

// Whatever another account puts at the name after root made its new entry
// beside it, and before the entry is put there, trades places with it: the
// name holds root's whole new entry, and what was theirs is removed, or
// moved aside whole when it is a directory that holds something. What root
// made there itself is kept, taken or refused as each function always did.
TEST(FixedName, PutAtTheNameWhateverAppearsThereFirst) {
  struct Row {
    const char *label;
    Found found;
    // By putter: CreateFresh, OpenOrMakeRootFile, WriteFresh, MakeRootDir.
    Ends ends[4];
    int want_errno[4];
  };
  std::vector<Row> rows;
  // What another account put there gives way to every putter.
  for (const Theirs &theirs : kTheirs) {
    rows.push_back({theirs.label,
                    theirs.found,
                    {Ends::kPut, Ends::kPut, Ends::kPut, Ends::kPut},
                    {0, 0, 0, 0}});
  }
  const Row roots[] = {
      {"root's file",
       Found::kRootFile,
       {Ends::kPut, Ends::kKept, Ends::kPut, Ends::kRefused},
       {0, 0, 0, EEXIST}},
      {"root's empty directory",
       Found::kRootDir,
       {Ends::kPut, Ends::kPut, Ends::kRefused, Ends::kKept},
       {0, 0, EEXIST, 0}},
      {"root's directory holding a file",
       Found::kRootDirFull,
       {Ends::kRefused, Ends::kRefused, Ends::kRefused, Ends::kKept},
       {ENOTEMPTY, ENOTEMPTY, EEXIST, 0}},
  };
  rows.insert(rows.end(), std::begin(roots), std::end(roots));
  static_assert(std::size(kPutters) == 4);
  sandbox::Run(sandbox::Appliance(), [&rows] {
    for (const Row &row : rows) {
      SCOPED_TRACE(row.label);
      for (size_t i = 0; i < std::size(kPutters); ++i) {
        const Putter &putter = kPutters[i];
        SCOPED_TRACE(putter.label);
        Place place;
        const size_t mark = sandbox::SyslogMark();
        rename_hook::BeforeRename race(place.name, RENAME_NOREPLACE,
                                       [&] { EXPECT_TRUE(place.Put(row.found)); });
        const mode_t old_umask = umask(0777);
        errno = 0;
        const int result = putter.put(place.name);
        const int err = errno;
        umask(old_umask);
        EXPECT_TRUE(race.ran()) << "nothing was put at the name";
        ExpectEnded(putter, row.ends[i], row.want_errno[i], row.found, result, err, place, mark);
      }
    }
  });
}

// What stood at the name and is gone again before the new entry trades
// places with it is not looked for: the new entry is put at the free name,
// and nothing is moved aside.
TEST(FixedName, GoneBeforeTheExchangeThePutStartsOver) {
  sandbox::Run(sandbox::Appliance(), [] {
    for (const Theirs &row : kTheirs) {
      SCOPED_TRACE(row.label);
      for (const Putter &putter : kPutters) {
        SCOPED_TRACE(putter.label);
        Place place;
        const size_t mark = sandbox::SyslogMark();
        // Theirs stands there when the put looks, and is gone when it moves.
        rename_hook::BeforeRename plant(place.name, RENAME_NOREPLACE,
                                        [&] { EXPECT_TRUE(place.Put(row.found)); });
        rename_hook::BeforeRename take(place.name, RENAME_EXCHANGE,
                                       [&] { EXPECT_TRUE(place.Remove()); });
        errno = 0;
        const int result = putter.put(place.name);
        const int err = errno;
        EXPECT_TRUE(plant.ran());
        EXPECT_TRUE(take.ran()) << "what stood at the name was never moved";
        ExpectEnded(putter, Ends::kPut, 0, Found::kNothing, result, err, place, mark);
      }
    }
  });
}

// A put killed after its new entry was made beside the name and before it
// was put there leaves that entry under its fresh name; the next put of the
// name removes it, and says so.
TEST(FixedName, WhatAKilledPutLeftBesideTheNameGoesAtTheNextPut) {
  sandbox::Run(sandbox::Appliance(), [] {
    for (const Putter &putter : kPutters) {
      SCOPED_TRACE(putter.label);
      Place place;
      // The put runs in a child that is stopped after a few seconds, so
      // that a put that hangs fails the row.
      ASSERT_EQ(scratch::InChild(
                    [&] {
                      rename_hook::BeforeRename kill(place.name, RENAME_NOREPLACE,
                                                     [] { raise(SIGKILL); });
                      putter.put(place.name);
                      return std::string("the put was not killed before it put its entry");
                    },
                    5),
                "child killed by signal " + std::to_string(SIGKILL));
      const std::vector<std::string> left = Others(place);
      ASSERT_EQ(left.size(), 1u);
      struct stat st;
      ASSERT_EQ(lstat((place.dir / left[0]).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(S_ISDIR(st.st_mode), putter.dir);
      EXPECT_FALSE(scratch::Exists(place.name));

      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(putter.put(place.name), 0) << strerror(errno);
      EXPECT_EQ(Others(place), std::vector<std::string>{});
      EXPECT_EQ(logmatch::CountSince(mark, "fixed_name.c:% " + (place.dir / left[0]) +
                                               " was left by a run that did not end: removed"),
                1)
          << logmatch::TextsSince(mark);
    }
  });
}

// What the next put removes beside the name is only what a run that did not
// end left there: root's own file, or directory that holds nothing, under a
// fresh name of that name that no live process holds. Another account's
// names, a new entry that a live put holds (until it lets go), a second name
// of a file of root's, root's directory that holds something and names of
// another form stay.
TEST(FixedName, OnlyWhatNoLivePutHoldsGoesFromBesideTheName) {
  sandbox::Run(sandbox::Appliance(), [] {
    Place place;
    const auto at = [&place](const char *n) { return place.dir / n; };
    ASSERT_TRUE(scratch::Write(at("name.St4le0"), "left\n", 0644));
    ASSERT_EQ(mkdir(at("name.St4le1").c_str(), 0700), 0);
    ASSERT_TRUE(scratch::Write(at("name.Liv3P0"), "held\n", 0644));
    quelb::UniqueFd held(open(at("name.Liv3P0").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    ASSERT_TRUE(scratch::Write(at("name.Th3irs"), "theirs\n", 0644));
    ASSERT_EQ(lchown(at("name.Th3irs").c_str(), kOther, kOther), 0);
    ASSERT_EQ(mkdir(at("name.Full00").c_str(), 0700), 0);
    ASSERT_TRUE(scratch::Write(at("name.Full00/inside"), "x", 0644));
    ASSERT_TRUE(scratch::Write(at("name.sevench"), "other form\n", 0644));
    ASSERT_TRUE(scratch::Write(at("name.five5"), "other form\n", 0644));
    ASSERT_TRUE(scratch::Write(at("other.St4le0"), "another name's\n", 0644));
    // A second name of a file of root's that no put holds: the held file
    // keeps its one name, so only its lock keeps it.
    ASSERT_TRUE(scratch::Write(at("linked"), "linked\n", 0644));
    ASSERT_EQ(link(at("linked").c_str(), at("name.Tw0nam").c_str()), 0);
    const auto removedLine = [&at](const char *gone) {
      return "fixed_name.c:% " + at(gone) + " was left by a run that did not end: removed";
    };

    size_t mark = sandbox::SyslogMark();
    quelb::UniqueFd fd = quelb::CreateFresh(place.name.c_str(), O_WRONLY, 0644, "new\n");
    ASSERT_TRUE(fd) << strerror(errno);
    std::vector<std::string> others = Others(place);
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"linked", "name.Full00", "name.Liv3P0",
                                                "name.Th3irs", "name.Tw0nam", "name.five5",
                                                "name.sevench", "other.St4le0"}));
    for (const char *gone : {"name.St4le0", "name.St4le1"}) {
      EXPECT_EQ(logmatch::CountSince(mark, removedLine(gone)), 1) << logmatch::TextsSince(mark);
    }
    EXPECT_EQ(logmatch::CountSince(mark, "*"), 2) << logmatch::TextsSince(mark);
    EXPECT_EQ(scratch::Read(place.name), "new\n");
    struct stat live;
    ASSERT_EQ(lstat(at("name.Liv3P0").c_str(), &live), 0);
    EXPECT_TRUE(quelb::IsRootFile(live)) << "the held file has one name, root's";
    EXPECT_EQ(scratch::Read(at("name.Liv3P0")), "held\n");
    EXPECT_EQ(scratch::Read(at("name.Tw0nam")), "linked\n");

    // Once its put lets go of it, the held file is one a run left.
    held.reset();
    mark = sandbox::SyslogMark();
    fd = quelb::CreateFresh(place.name.c_str(), O_WRONLY, 0644, "newer\n");
    ASSERT_TRUE(fd) << strerror(errno);
    others = Others(place);
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others,
              (std::vector<std::string>{"linked", "name.Full00", "name.Th3irs", "name.Tw0nam",
                                        "name.five5", "name.sevench", "other.St4le0"}));
    EXPECT_EQ(logmatch::CountSince(mark, removedLine("name.Liv3P0")), 1)
        << logmatch::TextsSince(mark);
    EXPECT_EQ(logmatch::CountSince(mark, "*"), 1) << logmatch::TextsSince(mark);
    EXPECT_EQ(scratch::Read(place.name), "newer\n");
  });
}

// A name that another account fills again whenever the put finds it free,
// and empties again whenever the put would move theirs out: after kPutTries
// tries the put fails as a name that stays taken fails, and no new entry
// stays beside it.
TEST(FixedName, NameNeverToBeHadFailsAfterTheTries) {
  sandbox::Run(sandbox::Appliance(), [] {
    for (const Putter &putter : kPutters) {
      SCOPED_TRACE(putter.label);
      Place place;
      rename_hook::BeforeRename plant(
          place.name, RENAME_NOREPLACE,
          [&] {
            if (!scratch::Exists(place.name)) {
              EXPECT_TRUE(place.Put(Found::kOtherFile));
            }
          },
          true);
      rename_hook::BeforeRename take(
          place.name, RENAME_EXCHANGE, [&] { EXPECT_TRUE(place.Remove()); }, true);
      errno = 0;
      EXPECT_EQ(putter.put(place.name), -1);
      EXPECT_EQ(errno, EEXIST);
      EXPECT_EQ(plant.runs(), quelb::kPutTries);
      EXPECT_EQ(take.runs(), quelb::kPutTries);
      EXPECT_EQ(Others(place), std::vector<std::string>{}) << "a new entry stayed beside the name";
      EXPECT_EQ(scratch::Read(place.target), "secret\n");
    }
  });
}

// The last name of path.
std::string LastName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Another account that watches the directory opens and locks every fresh
// entry it sees beside the name, when it appears and again whenever it is
// written to or given a mode, and is let try it right before root locks it
// (the lock waits until the account has tried) and right before root gives
// it a mode (which waits until the account has tried everything it saw
// before): up to the mode given just before the entry is put, it cannot even
// open it, since a new entry is root's alone (a file 0600, a directory 0700)
// while it is locked and written. Every put ends, with its entry at the
// name. Each put runs in a child with a watchdog: a put that waited on the
// account's lock would fail the row instead of hanging the test.
TEST(FixedName, FreshEntryIsRootsAloneUntilItIsPut) {
  sandbox::Run(sandbox::Appliance(), [] {
    for (const Putter &putter : kPutters) {
      SCOPED_TRACE(putter.label);
      Place place;
      planted::FreshLocker locker(place.name, true, planted::Tries::kOnEveryChange);
      ASSERT_TRUE(locker.ok());
      const size_t mark = sandbox::SyslogMark();
      const std::string failed = scratch::InChild(
                    [&] {
                      std::string errors;
                      flock_hook::BeforeLock race(
                          place.name + ".",
                          [&](const std::string &fresh) {
                            struct stat st;
                            if (lstat(fresh.c_str(), &st) != 0) {
                              errors += "nothing at " + fresh + "; ";
                              return;
                            }
                            scratch::Check(errors, "owner", st.st_uid, 0u);
                            scratch::Check(errors, "mode beside the name", st.st_mode & 07777,
                                           putter.dir ? 0700u : 0600u);
                            scratch::Check(errors, "the account's try",
                                           locker.Outcome(LastName(fresh)), EACCES);
                          },
                          true);
                      fchmod_hook::BeforeChmod look(
                          place.name + ".",
                          [&](const std::string &) {
                            std::vector<std::pair<std::string, int>> tries;
                            if (!locker.Settle(&tries)) {
                              errors += "the account did not settle; ";
                              return;
                            }
                            for (const auto &[name, err] : tries) {
                              scratch::Check(errors, ("the account's try of " + name).c_str(), err,
                                             EACCES);
                            }
                          },
                          true);
                      umask(022);
                      errno = 0;
                      const int result = putter.put(place.name);
                      scratch::Check(errors, "put", result, 0);
                      scratch::Check(errors, "fresh entries locked", race.runs(), 1);
                      scratch::Check(errors, "mode given", look.ran(), true);
                      return errors;
                    },
                    5);
      EXPECT_EQ(failed, "");
      ExpectEnded(putter, Ends::kPut, 0, Found::kNothing, 0, 0, place, mark);
      // Once it has its mode, the entry is anybody's to open.
      ASSERT_GE(locker.Stop(), 0) << "the locker did not end as it should";
    }
  });
}

// A fresh entry whose lock another process already holds when the put
// locks it (another put's sweep, say) is dropped, and the put makes another
// under a new fresh name; when each one it makes is held, the put fails
// with EWOULDBLOCK after kPutTries, and nothing stays beside the name. No
// put waits: each runs in a child with a watchdog.
TEST(FixedName, FreshEntryHeldByAnotherIsDroppedForAnother) {
  struct Row {
    const char *label;
    int held;  // how many of the fresh entries another process holds
  } rows[] = {
      {"the first held", 1},
      {"all but the last held", quelb::kPutTries - 1},
      {"every one held", quelb::kPutTries},
  };
  // Room for every put to be stopped by its watchdog.
  sandbox::Appliance appliance;
  appliance.timeout_seconds = 120;
  sandbox::Run(appliance, [&rows] {
    for (const Row &row : rows) {
      SCOPED_TRACE(row.label);
      for (const Putter &putter : kPutters) {
        SCOPED_TRACE(putter.label);
        Place place;
        const size_t mark = sandbox::SyslogMark();
        const std::string failed = scratch::InChild(
                [&] {
                  std::string errors;
                  std::vector<std::string> fresh;
                  std::vector<quelb::UniqueFd> holds;
                  flock_hook::BeforeLock hold(
                      place.name + ".",
                      [&](const std::string &path) {
                        fresh.push_back(path);
                        if (static_cast<int>(holds.size()) == row.held) return;
                        quelb::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
                        if (!fd || flock(fd.get(), LOCK_SH) != 0) errors += "not held: " + path;
                        holds.push_back(std::move(fd));
                      },
                      true);
                  errno = 0;
                  const int result = putter.put(place.name);
                  const int err = errno;
                  const bool put = row.held < quelb::kPutTries;
                  scratch::Check(errors, "put", result, put ? 0 : -1);
                  if (!put) scratch::Check(errors, "errno", err, EWOULDBLOCK);
                  scratch::Check(errors, "fresh entries made", fresh.size(),
                                 static_cast<size_t>(put ? row.held + 1 : row.held));
                  std::vector<std::string> distinct = fresh;
                  std::sort(distinct.begin(), distinct.end());
                  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
                  scratch::Check(errors, "distinct fresh names", distinct.size(), fresh.size());
                  for (const std::string &path : fresh) {
                    if (scratch::Exists(path)) errors += path + " stayed; ";
                  }
                  return errors;
                },
                5);
        EXPECT_EQ(failed, "");
        if (row.held < quelb::kPutTries) {
          ExpectEnded(putter, Ends::kPut, 0, Found::kNothing, 0, 0, place, mark);
        } else {
          EXPECT_FALSE(scratch::Exists(place.name));
          EXPECT_EQ(Others(place), std::vector<std::string>{});
        }
      }
    }
  });
}

// A fresh name is drawn anew for every entry: two puts of one name make
// their entries under different fresh names, and another account's entries
// that stand at names of the fresh form beforehand never fail a put, and
// stay theirs.
TEST(FixedName, EachPutMakesItsEntryUnderAFreshNameOfItsOwn) {
  const std::vector<std::string> theirs = {"name.000000", "name.AAAAAA", "name.ZZZZZZ",
                                           "name.aaaaaa", "name.zzzzzz", "name.999999"};
  sandbox::Run(sandbox::Appliance(), [&theirs] {
    for (const Putter &putter : kPutters) {
      SCOPED_TRACE(putter.label);
      Place place;
      for (size_t i = 0; i < theirs.size(); ++i) {
        const std::string path = place.dir / theirs[i];
        // A file, a directory and a link of theirs, by turns.
        ASSERT_TRUE(i % 3 == 0   ? scratch::Write(path, "theirs\n", 0644)
                    : i % 3 == 1 ? mkdir(path.c_str(), 0755) == 0
                                 : symlink(place.target.c_str(), path.c_str()) == 0);
        ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0);
      }
      std::vector<std::string> fresh;
      for (int put = 0; put < 2; ++put) {
        SCOPED_TRACE(put);
        rename_hook::BeforeRename look(place.name, RENAME_NOREPLACE, [&] {
          for (const std::string &n : Others(place)) {
            if (std::find(theirs.begin(), theirs.end(), n) == theirs.end()) fresh.push_back(n);
          }
        });
        errno = 0;
        EXPECT_EQ(putter.put(place.name), 0) << strerror(errno);
        EXPECT_TRUE(look.ran());
        ASSERT_TRUE(place.Remove());
      }
      ASSERT_EQ(fresh.size(), 2u);
      EXPECT_NE(fresh[0], fresh[1]);
      std::vector<std::string> others = Others(place);
      std::sort(others.begin(), others.end());
      std::vector<std::string> want = theirs;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(others, want);
      for (const std::string &n : theirs) {
        struct stat st;
        ASSERT_EQ(lstat((place.dir / n).c_str(), &st), 0) << n;
        EXPECT_EQ(st.st_uid, kOther) << n;
      }
    }
  });
}

// One put held on its way while a second put of the same name runs whole,
// sweeping what runs that did not end left beside the name first. Held
// before it puts its entry, the first put holds that entry locked, and it
// stays through the second put. Held before it locks its entry (or, a
// directory, before it opens it), the first put does not hold it yet: the
// sweep takes it as one a run left, and says so, and the first put makes
// another. Either way the first put ends with root's entry at the name and
// nothing beside it.
TEST(FixedName, ALivePutOutlivesAnotherPutsSweep) {
  enum class Held { kBeforePut, kBeforeLock, kBeforeOpen };
  const struct Row {
    const char *label;
    Held held;
  } rows[] = {
      {"held before its entry is put", Held::kBeforePut},
      {"held before its entry is locked", Held::kBeforeLock},
      // A file is opened as it is made.
      {"held before its directory is opened", Held::kBeforeOpen},
  };
  sandbox::Run(sandbox::Appliance(), [&rows] {
    for (const Row &row : rows) {
      SCOPED_TRACE(row.label);
      for (const Putter &putter : kPutters) {
        if (row.held == Held::kBeforeOpen && !putter.dir) continue;
        SCOPED_TRACE(putter.label);
        Place place;
        const size_t mark = sandbox::SyslogMark();
        std::vector<std::string> first, after;
        int second = -1;
        const auto secondPut = [&] {
          first = Others(place);
          errno = 0;
          second = putter.put(place.name);
          after = Others(place);
        };
        int ran = 0;
        errno = 0;
        int result = -1;
        if (row.held == Held::kBeforePut) {
          rename_hook::BeforeRename hold(place.name, RENAME_NOREPLACE, secondPut);
          result = putter.put(place.name);
          ran = hold.runs();
        } else if (row.held == Held::kBeforeLock) {
          flock_hook::BeforeLock hold(place.name + ".", [&](const std::string &) { secondPut(); });
          result = putter.put(place.name);
          ran = hold.runs();
        } else {
          open_hook::BeforeOpen hold(place.name + ".", secondPut, false, open_hook::Match::kPrefix);
          result = putter.put(place.name);
          ran = hold.runs();
        }
        EXPECT_EQ(result, 0) << strerror(errno);
        EXPECT_EQ(ran, 1) << "the first put was never held";
        EXPECT_EQ(second, 0);
        ASSERT_EQ(first.size(), 1u) << "the first put's entry";
        if (row.held == Held::kBeforePut) {
          EXPECT_EQ(after, first) << "the second put took the first put's entry";
          EXPECT_EQ(logmatch::CountSince(mark, "*"), 0) << logmatch::TextsSince(mark);
        } else {
          EXPECT_EQ(after, std::vector<std::string>{}) << "the sweep left the first put's entry";
          EXPECT_EQ(logmatch::CountSince(mark, "fixed_name.c:% " + (place.dir / first[0]) +
                                                   " was left by a run that did not end: removed"),
                    1)
              << logmatch::TextsSince(mark);
          EXPECT_EQ(logmatch::CountSince(mark, "*"), 1) << logmatch::TextsSince(mark);
        }
        EXPECT_EQ(Others(place), std::vector<std::string>{});
        if (putter.dir) {
          EXPECT_TRUE(quelb::IsRootDir(place.name.c_str()));
        } else {
          EXPECT_TRUE(quelb::IsRootFile(place.name.c_str()));
          EXPECT_EQ(scratch::Read(place.name), "new\n");
        }
      }
    }
  });
}

// Between the sweep's look at what a run left beside the name and its
// open, the leftover may go (another put's sweep) and another account take
// its name: the sweep removes only what it looked at, so theirs stays.
// Their new entry may even get the inode number that root's leftover had
// freed, which a test cannot bring about at will: root's leftover given to
// the other account where it stands shows the sweep what it would see then
// (the device and inode it looked at, another owner), and theirs stays too.
TEST(FixedName, TheSweepRemovesOnlyWhatItLookedAt) {
  struct Row {
    const char *label;
    bool dir;   // root's leftover, and theirs in its place, are directories
    bool same;  // theirs has the device and inode of root's leftover
  } rows[] = {
      {"root's file left, another account's file in its place", false, false},
      {"root's empty directory left, another account's in its place", true, false},
      {"root's file left, another account's with its inode in its place", false, true},
      {"root's empty directory left, another account's with its inode in its place", true, true},
  };
  sandbox::Run(sandbox::Appliance(), [&rows] {
    for (const Row &row : rows) {
      SCOPED_TRACE(row.label);
      Place place;
      const std::string left = place.dir / "name.St4le0";
      const auto make = [&] {
        return row.dir ? mkdir(left.c_str(), 0700) == 0 : scratch::Write(left, "left\n", 0600);
      };
      ASSERT_TRUE(make());
      open_hook::BeforeOpen swap(left, [&] {
        if (!row.same) {
          EXPECT_EQ(remove(left.c_str()), 0);
          EXPECT_TRUE(make());
        }
        EXPECT_EQ(lchown(left.c_str(), kOther, kOther), 0);
      });
      const size_t mark = sandbox::SyslogMark();
      quelb::UniqueFd fd = quelb::CreateFresh(place.name.c_str(), O_WRONLY, 0644, "new\n");
      ASSERT_TRUE(fd) << strerror(errno);
      EXPECT_TRUE(swap.ran()) << "the sweep never opened the leftover";
      struct stat st;
      ASSERT_EQ(lstat(left.c_str(), &st), 0) << "theirs was removed";
      EXPECT_EQ(st.st_uid, kOther);
      EXPECT_EQ(S_ISDIR(st.st_mode), row.dir);
      EXPECT_EQ(Others(place), std::vector<std::string>{"name.St4le0"});
      EXPECT_EQ(logmatch::CountSince(mark, "*"), 0) << logmatch::TextsSince(mark);
    }
  });
}

// Each call runs in a child that is stopped after a few seconds: an open
// that waits (on a FIFO) fails the row instead of hanging the test.
TEST(FixedName, OpenRootFileOpensOnlyRootsOwnFile) {
  struct Row {
    const char *label;
    Found found;
    int flags;
    bool opened;
    bool cleared;  // the name is free afterwards
  } rows[] = {
      {"nothing", Found::kNothing, O_RDWR, false, true},
      {"root's file", Found::kRootFile, O_RDWR, true, false},
      {"root's file, read only", Found::kRootFile, O_RDONLY, true, false},
      {"another account's file", Found::kOtherFile, O_RDWR, false, true},
      {"link to root's file", Found::kRootLink, O_RDWR, false, true},
      {"second name of root's file", Found::kHardLink, O_RDWR, false, true},
      {"FIFO, read and write", Found::kRootFifo, O_RDWR, false, true},
      {"FIFO without a writer, read only", Found::kRootFifo, O_RDONLY, false, true},
      {"FIFO without a reader, write only", Found::kRootFifo, O_WRONLY, false, true},
      {"root's empty directory", Found::kRootDir, O_RDWR, false, true},
      {"another account's directory holding a file", Found::kOtherDirFull, O_RDWR, false, true},
      {"root's directory holding a file", Found::kRootDirFull, O_RDWR, false, false},
  };
  InEachPlace(rows, [](const Row &row, const Place &place, size_t mark) {
    EXPECT_EQ(scratch::InChild(
                  [&] {
                    std::string errors;
                    errno = 0;
                    quelb::UniqueFd fd = quelb::OpenRootFile(place.name.c_str(), row.flags);
                    const int err = errno;
                    scratch::Check(errors, "opened", static_cast<bool>(fd), row.opened);
                    if (row.opened) {
                      char buf[8] = {};
                      scratch::Check(errors, "bytes read", pread(fd.get(), buf, sizeof buf, 0), 5);
                      scratch::Check(errors, "content", std::string(buf), "root\n");
                    } else {
                      scratch::Check(errors, "errno", err, row.cleared ? ENOENT : ENOTEMPTY);
                    }
                    return errors;
                  },
                  5),
              "");
    EXPECT_EQ(!scratch::Exists(place.name), row.cleared);
    EXPECT_EQ(scratch::Read(place.target), "secret\n");
    if (row.found == Found::kOtherDirFull) {
      ExpectMovedAside(place, mark);
    } else {
      EXPECT_EQ(Others(place), std::vector<std::string>{});
    }
  });
}

// Whatever stands at the name gives way to the new file but a directory of
// root's; another account's directory is moved out like anything else of
// theirs, and moved aside whole when it holds something.
TEST(FixedName, WriteFreshReplacesWhatItFindsWhole) {
  struct Row {
    const char *label;
    Found found;
    int result;
  } rows[] = {
      {"nothing", Found::kNothing, 0},
      {"root's file", Found::kRootFile, 0},
      {"another account's file", Found::kOtherFile, 0},
      {"link", Found::kRootLink, 0},
      {"second name", Found::kHardLink, 0},
      {"FIFO", Found::kRootFifo, 0},
      {"link to a directory", Found::kOtherDirLink, 0},
      {"another account's directory", Found::kOtherDir, 0},
      {"another account's directory holding a file", Found::kOtherDirFull, 0},
      // A file never takes the place of root's own directory.
      {"root's directory", Found::kRootDir, QUELB_ERR_RENAME},
  };
  InEachPlace(rows, [](const Row &row, const Place &place, size_t mark) {
    const mode_t old_umask = umask(0777);
    const int result = quelb::WriteFresh(place.name.c_str(), "can_continue=no\n", 0644, "t.c");
    umask(old_umask);
    EXPECT_EQ(result, row.result);
    if (row.found == Found::kOtherDirFull) {
      ExpectMovedAside(place, mark);
    } else {
      EXPECT_EQ(Others(place), std::vector<std::string>{}) << "no temporary file stays";
      EXPECT_EQ(logmatch::CountSince(mark, "*"), 0) << logmatch::TextsSince(mark);
    }
    // What links pointed to is untouched, and nothing of it is copied.
    EXPECT_EQ(scratch::Read(place.target), "secret\n");
    struct stat target;
    ASSERT_EQ(stat(place.target.c_str(), &target), 0);
    EXPECT_EQ(target.st_mode & 07777, 0600u);
    if (row.result == 0) {
      EXPECT_EQ(target.st_nlink, 1u) << "a second name is gone";
    }
    struct stat st;
    ASSERT_EQ(lstat(place.name.c_str(), &st), 0);
    if (row.result != 0) {
      EXPECT_TRUE(quelb::IsRootDir(place.name.c_str()));
      return;
    }
    EXPECT_TRUE(quelb::IsRootFile(st));
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the umask must not matter";
    EXPECT_EQ(scratch::Read(place.name), "can_continue=no\n");
  });
}

TEST(FixedName, MakeRootDirKeepsRootsAndReplacesOthers) {
  struct Row {
    const char *label;
    Found found;
    int result;
    mode_t mode;  // of the directory afterwards
  } rows[] = {
      {"nothing", Found::kNothing, 0, 0700},
      {"root's directory", Found::kRootDir, 0, 0700},
      {"root's directory holding a file", Found::kRootDirFull, 0, 0700},
      {"another account's empty directory", Found::kOtherDir, 0, 0700},
      {"another account's directory holding a file", Found::kOtherDirFull, 0, 0700},
      {"another account's link to a directory", Found::kOtherDirLink, 0, 0700},
      {"another account's file", Found::kOtherFile, 0, 0700},
      {"root's file", Found::kRootFile, -1, 0644},
      {"root's link", Found::kRootLink, -1, 0},
  };
  InEachPlace(rows, [](const Row &row, const Place &place, size_t mark) {
    const bool roots = row.found == Found::kRootDir || row.found == Found::kRootDirFull;
    if (roots) chmod(place.name.c_str(), 0750);
    const mode_t old_umask = umask(0777);
    errno = 0;
    const int result = quelb::MakeRootDir(place.name.c_str(), 0700);
    const int err = errno;
    umask(old_umask);
    EXPECT_EQ(result, row.result);
    struct stat st;
    ASSERT_EQ(lstat(place.name.c_str(), &st), 0);
    if (row.result == 0) {
      EXPECT_TRUE(quelb::IsRootDir(place.name.c_str()));
      // Root's own directory is kept as it is, with what it holds.
      EXPECT_EQ(st.st_mode & 07777, roots ? 0750u : row.mode);
      EXPECT_EQ(scratch::Names(place.name), row.found == Found::kRootDirFull
                                                ? std::vector<std::string>{"inside"}
                                                : std::vector<std::string>{});
    } else {
      // What root made there stays as it is.
      EXPECT_EQ(err, EEXIST);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(S_ISLNK(st.st_mode), row.found == Found::kRootLink);
      if (row.found == Found::kRootFile) {
        EXPECT_EQ(st.st_mode & 07777, row.mode);
      }
    }
    if (row.found == Found::kOtherDirFull) {
      ExpectMovedAside(place, mark);
    } else {
      EXPECT_EQ(Others(place), std::vector<std::string>{});
    }
    // A directory a link pointed to is not touched.
    struct stat elsewhere;
    ASSERT_EQ(stat(place.elsewhere.c_str(), &elsewhere), 0);
    EXPECT_EQ(elsewhere.st_mode & 07777, 0755u);
  });
}

// Clearing a name takes away what another account put there; a directory of
// theirs that holds something is moved aside, whole, or stays with a line
// that says why. Root's own directory that holds something stays.
TEST(FixedName, ClearNameMovesAsideOnlyAnotherAccountsDirectoryThatHoldsSomething) {
  struct Row {
    const char *label;
    Found found;
    bool longName;  // a last name too long to take ".XXXXXX" as well
    int result;
  } rows[] = {
      {"nothing", Found::kNothing, false, 0},
      {"another account's file", Found::kOtherFile, false, 0},
      {"root's link", Found::kRootLink, false, 0},
      {"root's FIFO", Found::kRootFifo, false, 0},
      {"root's empty directory", Found::kRootDir, false, 0},
      {"another account's empty directory", Found::kOtherDir, false, 0},
      {"another account's directory holding a file", Found::kOtherDirFull, false, 0},
      {"root's directory holding a file", Found::kRootDirFull, false, -1},
      {"another account's directory holding a file, no room for a new name", Found::kOtherDirFull,
       true, -1},
  };
  sandbox::Run(sandbox::Appliance(), [&rows] {
    for (const Row &row : rows) {
      SCOPED_TRACE(row.label);
      Place place;
      if (row.longName) place.name = place.dir / std::string(250, 'n');
      ASSERT_TRUE(place.Put(row.found));
      const size_t mark = sandbox::SyslogMark();
      errno = 0;
      EXPECT_EQ(quelb::ClearName(place.name.c_str()), row.result);
      const int err = errno;
      EXPECT_EQ(scratch::Read(place.target), "secret\n");
      if (row.result == 0) {
        EXPECT_FALSE(scratch::Exists(place.name));
      } else {
        EXPECT_EQ(err, ENOTEMPTY);
        EXPECT_EQ(scratch::Read(place.name + "/inside"), "x");
        EXPECT_EQ(Others(place), std::vector<std::string>{});
      }
      if (row.found == Found::kOtherDirFull && row.result == 0) {
        ExpectMovedAside(place, mark);
      } else if (row.longName) {
        EXPECT_EQ(logmatch::CountSince(
                      mark, MovedLine(place) + " and cannot be moved aside [File name too long]"),
                  1)
            << logmatch::TextsSince(mark);
      } else {
        EXPECT_EQ(Others(place), std::vector<std::string>{});
        EXPECT_EQ(logmatch::CountSince(mark, "*"), 0) << logmatch::TextsSince(mark);
      }
    }
  });
}

// The name a directory is moved aside to is one that nobody can know in
// advance, and never one used before: the same name cleared of another
// account's directory that holds something twice in a row leaves two
// directories aside, each whole under a name of its own.
TEST(FixedName, ClearNameMovesEachDirectoryAsideToANameOfItsOwn) {
  sandbox::Run(sandbox::Appliance(), [] {
    Place place;
    std::vector<std::string> aside;
    for (const char *content : {"first", "second"}) {
      SCOPED_TRACE(content);
      ASSERT_TRUE(place.Put(Found::kOtherDirFull));
      ASSERT_TRUE(scratch::Write(place.name + "/inside", content, 0644));
      errno = 0;
      EXPECT_EQ(quelb::ClearName(place.name.c_str()), 0) << strerror(errno);
      EXPECT_FALSE(scratch::Exists(place.name));
    }
    aside = Others(place);
    ASSERT_EQ(aside.size(), 2u);
    std::vector<std::string> contents;
    for (const std::string &n : aside) {
      EXPECT_EQ(n.size(), strlen("name.XXXXXX")) << n;
      EXPECT_EQ(n.rfind("name.", 0), 0u) << n;
      contents.push_back(scratch::Read(place.dir / n + "/inside"));
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
  });
}

}  // namespace
