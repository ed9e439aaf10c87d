// Status files, update log and shell commands, in the sandbox appliance (the
// files have fixed paths under /tmp and /var/log).

#include "updater/status.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "tests/sandbox/pattern.h"
#include "tests/sandbox/planted.h"
#include "tests/sandbox/sandbox.h"
#include "updater/settings.h"

namespace {

const char kProgress[] = "/tmp/update.progress";
const char kMessage[] = "/tmp/update.message";
const char kLog[] = "/var/log/varkupdate.log";

std::string Mode(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return "missing";
  char buf[16];
  snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

// "uid:gid" of the name itself.
std::string Owner(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return "missing";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

// What the name itself is; "file" only for a regular file with one name.
std::string Kind(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return "missing";
  if (S_ISREG(st.st_mode)) return st.st_nlink == 1 ? "file" : "file with more names";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "directory";
  return "other";
}

// A file of root's in /tmp, of which another account may make a second name.
const char kRootFile[] = "/tmp/root-file";

// What another account puts at a status file's name before root writes it
// ("nobody", uid 65534), for the cases below.
enum class Planted {
  kFile,        // a file of theirs, mode 0666, holding `content`
  kFileLocked,  // the same, locked (flock) by a process of theirs
  kSecondName,  // a second name of kRootFile
  kEmptyDir,    // a directory of theirs
  kLink,        // a link to /etc/victim
  kDangling,    // a link to /etc/created-through-link
};

// A process that holds an exclusive flock on a file until it is let go.
class LockHolder {
 public:
  explicit LockHolder(const char *path) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      if (read(go[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "the lock was not taken";
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    close(go_);  // lets it go
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

// Puts `what` at path, made by the other account (tests/sandbox/planted.h);
// a LockHolder for kFileLocked.
std::unique_ptr<LockHolder> Plant(const char *path, Planted what, const std::string &content) {
  switch (what) {
    case Planted::kFile:
    case Planted::kFileLocked:
      EXPECT_TRUE(planted::File(path, content, 0666));
      if (what == Planted::kFileLocked) return std::make_unique<LockHolder>(path);
      break;
    case Planted::kSecondName:
      EXPECT_TRUE(planted::RootFileToLink(kRootFile, "keep me\n"));
      EXPECT_TRUE(planted::HardLink(path, kRootFile));
      break;
    case Planted::kEmptyDir:
      EXPECT_TRUE(planted::Dir(path, 0777));
      break;
    case Planted::kLink:
    case Planted::kDangling:
      EXPECT_TRUE(planted::Symlink(
          path, what == Planted::kLink ? "/etc/victim" : "/etc/created-through-link"));
      break;
  }
  return nullptr;
}

// Runs once, right after the message file's name, or the file opened by it,
// was next looked at (lstat of the name, fstat of the open file).
std::function<void()> g_afterMessageLook;

void AfterLook() {
  auto hook = std::move(g_afterMessageLook);
  g_afterMessageLook = nullptr;
  hook();
}

}  // namespace

// Replaced for this program, so that a case can change what stands at the
// message file's name right after it was looked at, as another process may.
extern "C" int lstat(const char *path, struct stat *st) noexcept {
  const int r = fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
  if (g_afterMessageLook && strcmp(path, kMessage) == 0) AfterLook();
  return r;
}

extern "C" int fstat(int fd, struct stat *st) noexcept {
  const int r = fstatat(fd, "", st, AT_EMPTY_PATH);
  if (g_afterMessageLook) {
    char self[64];
    char name[PATH_MAX];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(self, name, sizeof name - 1);
    if (n > 0) {
      name[n] = '\0';
      if (strcmp(name, kMessage) == 0) AfterLook();
    }
  }
  return r;
}

namespace {

// ---------------------------------------------------------------------------
// Progress file

// Paths put into shell commands: refused is only what a shell reads as more
// than part of a word.
TEST(PathShellSafe, RefusesOnlyWhatEndsOrExpandsAWord) {
  struct Case {
    const char *label;
    std::string text;
    int safe;
  } cases[] = {
      {"letters, digits and /._-@+:", "/volume1/upd@te_1.2-3+4:5", 1},
      {"UTF-8 name", "/volume1/Grüße-更新", 1},
      {"comma, equals, percent, tilde, caret", "/volume1/a,b=c%d~e^f", 1},
      {"empty", "", 1},
      {"blank", "/volume1/a b", 0},
      {"tab", "/volume1/a\tb", 0},
      {"newline", "/volume1/a\nb", 0},
      {"control character", "/volume1/a\001b", 0},
      {"DEL", "/volume1/a\177b", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(UPDTIsPathShellSafe(c.text.c_str()), c.safe);
  }
  for (const char c : std::string("'\"\\$`;&|<>()*?[]{}!#")) {
    SCOPED_TRACE(std::string("character ") + c);
    EXPECT_EQ(UPDTIsPathShellSafe((std::string("/volume1/a") + c + "b").c_str()), 0);
  }
  // Every byte from 0x80 on, alone and all of them in one name.
  std::string high = "/";
  for (int b = 0x80; b <= 0xFF; ++b) {
    SCOPED_TRACE("byte " + std::to_string(b));
    const char c = static_cast<char>(b);
    EXPECT_EQ(UPDTIsPathShellSafe((std::string("/volume1/a") + c + "b").c_str()), 1);
    high += c;
  }
  EXPECT_EQ(UPDTIsPathShellSafe(high.c_str()), 1);
  EXPECT_EQ(UPDTIsPathShellSafe(nullptr), 0);
}

TEST(Progress, RecordBytes) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    struct Case {
      char letter;
      int percent;
      std::string bytes;
    } cases[] = {
        {'A', 10, "A:10:      "},
        {'P', 0, "P:0:      "},
        {'P', 100, "P:100:      "},
        {'P', 150, "P:100:      "},
        {'C', -26, "C:-26:      "},
        {'A', -21, "A:-21:      "},
        {'S', INT_MIN, "S:-2147483648:      "},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.bytes);
      unlink(kProgress);
      EXPECT_EQ(UPDTSetProgress(c.letter, c.percent), 0);
      EXPECT_EQ(sandbox::ReadFile(kProgress), c.bytes);
    }
  });
}

// Each record goes over the start of the file; nothing is ever truncated.
TEST(Progress, WritesOverTheStartAndNeverTruncates) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    ASSERT_EQ(UPDTSetProgress('A', 10), 0);
    ASSERT_EQ(UPDTSetProgress('C', 0), 0);
    EXPECT_EQ(sandbox::ReadFile(kProgress), std::string("C:0:       "));  // 11 bytes

    ASSERT_EQ(UPDTSetProgress('C', -26), 0);
    ASSERT_EQ(UPDTSetProgress('R', 0), 0);
    EXPECT_EQ(sandbox::ReadFile(kProgress), std::string("R:0:        "));  // 12 bytes

    // A longer older content keeps its tail.
    ASSERT_TRUE(sandbox::WriteFile(kProgress, "0123456789abcdefghijKLMN", 0644));
    ASSERT_EQ(UPDTSetProgress('P', 40), 0);
    EXPECT_EQ(sandbox::ReadFile(kProgress), std::string("P:40:      bcdefghijKLMN"));
    EXPECT_EQ(Mode(kProgress), "0644");
  });
}

// A new progress file is root's, 0644, whatever the umask of the caller.
TEST(Progress, CreatedWithMode0644WhateverTheUmask) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    for (mode_t u : {022, 0, 027, 077, 0777}) {
      SCOPED_TRACE(u);
      unlink(kProgress);
      umask(u);
      EXPECT_EQ(UPDTSetProgress('A', 10), 0);
      EXPECT_EQ(Mode(kProgress), "0644");
      EXPECT_EQ(Owner(kProgress), "0:0");
      EXPECT_EQ(sandbox::ReadFile(kProgress), "A:10:      ");
    }
    umask(022);
  });
}

// A symbolic link at the progress file's path is never followed: nothing is
// written or created through it, and a file of root's takes its place.
TEST(Progress, SymlinkAtThePathIsNotFollowed) {
  sandbox::Appliance a;
  a.AddFile("/etc/victim", "keep me\n", 0644);
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      const char *target;
      const char *checked;
      std::optional<std::string> content;
    } cases[] = {
        {"link to a file", "/etc/victim", "/etc/victim", "keep me\n"},
        {"dangling link", "/etc/created-through-link", "/etc/created-through-link", std::nullopt},
        {"relative link", "../etc/victim", "/etc/victim", "keep me\n"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      unlink(kProgress);
      ASSERT_EQ(symlink(c.target, kProgress), 0) << strerror(errno);
      EXPECT_EQ(UPDTSetProgress('A', -21), 0);
      EXPECT_EQ(sandbox::ReadFile(c.checked), c.content);
      EXPECT_EQ(Kind(kProgress), "file");
      EXPECT_EQ(Owner(kProgress), "0:0");
      EXPECT_EQ(Mode(kProgress), "0644");
      EXPECT_EQ(sandbox::ReadFile(kProgress), "A:-21:      ");
    }
  });
}

// Root's own file is written over its start as it stands, whatever its
// mode: never emptied or made anew.
TEST(Progress, RootsOwnFileIsWrittenAsItStands) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    ASSERT_TRUE(sandbox::WriteFile(kProgress, "C:-26:      tail", 0200));
    struct stat before;
    ASSERT_EQ(lstat(kProgress, &before), 0);
    EXPECT_EQ(UPDTSetProgress('A', 10), 0);
    struct stat after;
    ASSERT_EQ(lstat(kProgress, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Mode(kProgress), "0200");
    EXPECT_EQ(sandbox::ReadFile(kProgress), std::string("A:10:       tail"));
  });
}

// A FIFO at the path holds no record, and opening it never waits for a
// reader: root puts a file of its own in its place, and a writer that can
// do neither gives up at once.
TEST(Progress, FifoAtThePathNeverBlocks) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    alarm(10);  // an open that waits for a reader ends the body here
    ASSERT_EQ(mkfifo(kProgress, 0600), 0);
    EXPECT_EQ(UPDTSetProgress('A', 10), 0);
    EXPECT_EQ(Kind(kProgress), "file");
    EXPECT_EQ(sandbox::ReadFile(kProgress), "A:10:      ");
    // A writer that may only open it for writing finds no reader, and may
    // not remove root's FIFO from the sticky /tmp.
    ASSERT_EQ(unlink(kProgress), 0);
    ASSERT_EQ(mkfifo(kProgress, 0600), 0);
    ASSERT_EQ(chmod(kProgress, 0622), 0);
    ASSERT_EQ(setgid(sandbox::kTestGid), 0);
    ASSERT_EQ(setuid(sandbox::kTestUid), 0);
    ASSERT_NE(access(kProgress, R_OK), 0);
    EXPECT_EQ(UPDTSetProgress('A', 10), -1);
    EXPECT_EQ(Kind(kProgress), "fifo");
    alarm(0);
  });
}

// What another account put at the name is neither written into nor kept:
// root's own file takes its place, 0644, and the records are root's alone.
// A lock held on the other file does not hold the writer up.
TEST(Progress, PlantedByAnotherAccountIsReplaced) {
  sandbox::Appliance a;
  a.AddFile("/etc/victim", "keep me\n", 0644);
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      Planted what;
    } cases[] = {
        {"file holding R:0", Planted::kFile},
        {"file locked by a process of theirs", Planted::kFileLocked},
        {"second name of a file of root's", Planted::kSecondName},
        {"empty directory", Planted::kEmptyDir},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_EQ(system("rm -rf /tmp/update.progress"), 0);
      std::unique_ptr<LockHolder> holder = Plant(kProgress, c.what, "R:0:      ");
      EXPECT_EQ(UPDTSetProgress('A', 10), 0);
      EXPECT_EQ(Kind(kProgress), "file");
      EXPECT_EQ(Owner(kProgress), "0:0");
      EXPECT_EQ(Mode(kProgress), "0644");
      EXPECT_EQ(sandbox::ReadFile(kProgress), "A:10:      ");
      EXPECT_EQ(UPDTSetProgress('C', -26), 0);
      EXPECT_EQ(sandbox::ReadFile(kProgress), "C:-26:      ");
      EXPECT_EQ(sandbox::ReadFile("/etc/victim"), "keep me\n");
      if (c.what == Planted::kSecondName) {
        EXPECT_EQ(sandbox::ReadFile(kRootFile), "keep me\n");
        EXPECT_EQ(Kind(kRootFile), "file");
      }
    }
  });
}

TEST(Progress, FailuresToOpenAndToWrite) {
  sandbox::Appliance a;
  a.AddFile("/tmp/update.progress/inside", "x");
  sandbox::Run(a, [] {
    // A directory that holds something cannot be taken back.
    EXPECT_EQ(UPDTSetProgress('A', 10), -1);
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress/inside"), "x");
    ASSERT_EQ(system("rm -r /tmp/update.progress"), 0);

    // A write refused by the file-size limit is -3.
    ASSERT_TRUE(sandbox::WriteFile(kProgress, "", 0644));
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    EXPECT_EQ(UPDTSetProgress('A', 10), -3);
    EXPECT_EQ(sandbox::ReadFile(kProgress), std::string(""));
  });
}

TEST(Message, SetMessageWritesQuotedLineOverTheStart) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    EXPECT_EQ(UPDTSetMessage("extramsg", "hello world"), 0);
    EXPECT_EQ(sandbox::ReadFile(kMessage), std::string("extramsg=\"hello world\""));
    EXPECT_EQ(UPDTSetMessage("k", "v"), 0);
    EXPECT_EQ(sandbox::ReadFile(kMessage), std::string("k=\"v\"msg=\"hello world\""));
    EXPECT_EQ(UPDTSetMessage(nullptr, "v"), -1);
  });
}

// The refusal texts: one "extramsg" line; root's own message file keeps its
// other lines, owner and mode.
TEST(Message, ExtraMessageTextKeepsOtherLines) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    umask(0);
    EXPECT_EQ(UPDTWriteMessageText("first"), 1);
    umask(022);
    EXPECT_EQ(sandbox::ReadFile(kMessage), std::string("extramsg=\"first\"\n"));
    EXPECT_EQ(Owner(kMessage), "0:0");
    EXPECT_EQ(Mode(kMessage), "0644");

    ASSERT_TRUE(sandbox::WriteFile(kMessage, "a=\"1\"\nextramsg=\"old\"\nb=2\n", 0640));
    ASSERT_EQ(chown(kMessage, 0, sandbox::kTestGid), 0);
    EXPECT_EQ(UPDTWriteMessageText("Please upgrade to WYM 2.1 first."), 1);
    EXPECT_EQ(sandbox::ReadFile(kMessage),
              std::string("a=\"1\"\nextramsg=\"Please upgrade to WYM 2.1 first.\"\nb=2\n"));
    EXPECT_EQ(Owner(kMessage), "0:" + std::to_string(sandbox::kTestGid));
    EXPECT_EQ(Mode(kMessage), "0640");
  });
}

// A message file another account put there is never read, kept or written
// through, whatever it is and whenever it is swapped for a link: a new file
// of root's holds only the text.
TEST(Message, PlantedByAnotherAccountIsReplaced) {
  sandbox::Appliance a;
  a.AddFile("/etc/victim", "keep me\n", 0644);
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      Planted what;
      bool swapped;  // for a link to /etc/victim once its name was looked at
    } cases[] = {
        {"file of mode 0600 holding evil=1", Planted::kFile, false},
        {"link to a file", Planted::kLink, false},
        {"dangling link", Planted::kDangling, false},
        {"empty directory", Planted::kEmptyDir, false},
        {"second name of a file of root's", Planted::kSecondName, false},
        {"file swapped for a link", Planted::kFile, true},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_EQ(system("rm -rf /tmp/update.message"), 0);
      Plant(kMessage, c.what, "evil=1\nextramsg=\"theirs\"\n");
      if (c.what == Planted::kFile) {
        ASSERT_EQ(chmod(kMessage, 0600), 0);
      }
      if (c.swapped) {
        g_afterMessageLook = [] {
          EXPECT_EQ(unlink(kMessage), 0);
          EXPECT_EQ(symlink("/etc/victim", kMessage), 0);
        };
      }
      QUELBErrSet(0, nullptr, 0);
      EXPECT_EQ(UPDTWriteMessageText("Please upgrade to WYM 2.1 first."), 1)
          << std::hex << QUELBErrGet() << " " << QUELBErrFileText();
      EXPECT_FALSE(g_afterMessageLook) << "the name was never looked at";
      g_afterMessageLook = nullptr;
      EXPECT_EQ(sandbox::ReadFile(kMessage), "extramsg=\"Please upgrade to WYM 2.1 first.\"\n");
      EXPECT_EQ(Kind(kMessage), "file");
      EXPECT_EQ(Owner(kMessage), "0:0");
      EXPECT_EQ(Mode(kMessage), "0644");
      EXPECT_EQ(sandbox::ReadFile("/etc/victim"), "keep me\n");
      if (c.what == Planted::kSecondName) {
        EXPECT_EQ(sandbox::ReadFile(kRootFile), "keep me\n");
        EXPECT_EQ(Kind(kRootFile), "file");
      }
      EXPECT_FALSE(sandbox::Exists("/etc/created-through-link"));
    }
  });
}

// A directory that holds something cannot be taken back: the text is not
// written, and what the directory holds stays.
TEST(Message, DirectoryThatHoldsSomethingFails) {
  sandbox::Appliance a;
  a.AddFile("/tmp/update.message/inside", "x");
  sandbox::Run(a, [] {
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(UPDTWriteMessageText("text"), -1);
    EXPECT_EQ(QUELBErrGet(), 0x0900);
    EXPECT_STREQ(QUELBErrFileText(), "updater_util.c");
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.message/inside"), "x");
  });
}

// ---------------------------------------------------------------------------
// Update log

// "%Y/%m/%d %H:%M:%S" of local time, a tab, the text, a newline.
TEST(UpdateLog, LineFormatIsLocalTimeTabTextNewline) {
  sandbox::Appliance a;
  a.AddFile("/var/log/varkupdate.log", "older\n", 0640);
  sandbox::Run(a, [] {
    setenv("TZ", "XYZ-5:30", 1);
    tzset();
    time_t before = time(nullptr);
    UPDTLogWrite("first line");
    UPDTLogWrite("second\n");
    UPDTLogWrite(nullptr);
    UPDTLogWrite("");
    time_t after = time(nullptr);

    std::string log = sandbox::ReadFile(kLog).value_or("<missing>");
    ASSERT_TRUE(pattern::Like(log,
                              "older\n"
                              "####/##/## ##:##:##\tfirst line\n"
                              "####/##/## ##:##:##\tsecond\n\n"
                              "####/##/## ##:##:##\t\n"))
        << log;
    const std::string stamp = log.substr(6, 19);

    // The stamp is local time (UTC+5:30 here), not UTC.
    bool matched = false;
    for (time_t t = before; t <= after && !matched; ++t) {
      struct tm local;
      char want[64];
      localtime_r(&t, &local);
      strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S", &local);
      matched = stamp == want;
    }
    EXPECT_TRUE(matched) << stamp;
    EXPECT_EQ(Mode(kLog), "0640");
  });
}

TEST(UpdateLog, CreatedWhenMissing) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    ASSERT_FALSE(sandbox::Exists(kLog));
    UPDTLogWrite("Start of the update...");
    std::string log = sandbox::ReadFile(kLog).value_or("<missing>");
    EXPECT_TRUE(pattern::Like(log, "####/##/## ##:##:##\tStart of the update...\n")) << log;
  });
}

// ---------------------------------------------------------------------------
// Shell commands

TEST(Execute, ExitStatusDecidesAndFailuresAreLogged) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      const char *cmd;
      int result;
      const char *ret;  // the logged value; nullptr: nothing logged
    } cases[] = {
        {"exit 0", "exit 0", 0, nullptr},
        {"true", "/bin/true", 0, nullptr},
        {"exit 3", "exit 3", -1, "3"},
        {"exit 255", "exit 255", -1, "255"},
        {"missing program", "/nonexistent/program", -1, "127"},
        // A shell killed by a signal did not finish the command.
        {"shell killed", "kill -9 $$", -1, "9"},
        {"shell terminated", "kill -TERM $$", -1, "15"},
        {"null", nullptr, -1, nullptr},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTExecute(c.cmd), c.result);
      std::vector<sandbox::SyslogRecord> recs = sandbox::SyslogSince(mark);
      if (!c.ret) {
        EXPECT_TRUE(recs.empty()) << recs.front().text;
        continue;
      }
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].priority, LOG_USER | LOG_ERR);
      EXPECT_TRUE(pattern::Like(recs[0].text, std::string("updater_util.c:% UPDTExecute(%): ") +
                                                  "failed to execute cmd=[" + c.cmd +
                                                  "], ret = " + c.ret))
          << recs[0].text;
    }
  });
}

// Programs without a shell: every argument as it stands, in the current
// directory; the exit status decides, and a failure is logged as
// UPDTExecute logs one, its name included, with the command's text.
TEST(Execute, ProgramsRunWithTheirArgumentsAsTheyStand) {
  sandbox::Appliance a;
  a.AddScript("/run/prog",
              "#!/bin/sh\npwd > /tmp/prog.out\nfor a; do echo \"[$a]\"; done >> "
              "/tmp/prog.out\nexit \"${STATUS:-0}\"\n");
  a.AddScript("/run/exit3", "#!/bin/sh\nexit 3\n");
  a.AddScript("/run/killed", "#!/bin/sh\nkill -9 $$\n");
  a.AddDir("/volume1/work");
  sandbox::Run(a, [] {
    ASSERT_EQ(chdir("/volume1/work"), 0);
    EXPECT_EQ(UPDTExecuteProgram("text", "/run/prog", "a b", "\"$(touch pwned)\"", "-x", "4"), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/prog.out"),
              "/volume1/work\n[a b]\n[\"$(touch pwned)\"]\n[-x]\n[4]\n");
    EXPECT_FALSE(sandbox::Exists("/volume1/work/pwned"));
    // The first null ends the arguments.
    EXPECT_EQ(UPDTExecuteProgram("text", "/run/prog", "one", nullptr, "two", nullptr), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/prog.out"), "/volume1/work\n[one]\n");

    struct Case {
      const char *label;
      const char *cmd;
      const char *path;
      const char *ret;  // the logged value; nullptr: nothing logged
    } cases[] = {
        {"exit 3", "exit three", "/run/exit3", "3"},
        {"missing program", "missing", "/nonexistent/program", "255"},
        {"killed", "killed", "/run/killed", "-1"},
        {"no command text", nullptr, "/run/prog", nullptr},
        {"no program", "none", nullptr, nullptr},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTExecuteProgram(c.cmd, c.path, nullptr, nullptr, nullptr, nullptr), -1);
      std::vector<sandbox::SyslogRecord> recs = sandbox::SyslogSince(mark);
      if (!c.ret) {
        EXPECT_TRUE(recs.empty()) << recs.front().text;
        continue;
      }
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_TRUE(pattern::Like(recs[0].text, std::string("updater_util.c:% UPDTExecute(%): ") +
                                                  "failed to execute cmd=[" + c.cmd +
                                                  "], ret = " + c.ret))
          << recs[0].text;
    }
  });
}

// A path or command that does not fit its buffer is refused, never cut.
TEST(FormatText, TooLongIsRefusedNotCut) {
  sandbox::Run(sandbox::Appliance(), [] {
    char buf[8];
    EXPECT_TRUE(UPDTFormatText(buf, sizeof buf, "%s/%s", "abc", "def"));
    EXPECT_STREQ(buf, "abc/def");
    size_t mark = sandbox::SyslogMark();
    EXPECT_FALSE(UPDTFormatText(buf, sizeof buf, "%s/%s", "abc", "defg"));
    std::vector<sandbox::SyslogRecord> recs = sandbox::SyslogSince(mark);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(pattern::Like(recs[0].text, "updater.c:% path or command too long: abc/def..."))
        << recs[0].text;
  });
}

// umount through the shell: -R normally, -f in the installer environment;
// its exit status is the result, and a killed umount is no success.
TEST(Unmount, RunsUmountAndReturnsItsStatus) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    ASSERT_EQ(mkdir("/tmpRoot", 0755), 0);
    ASSERT_EQ(mount("tmpfs", "/tmpRoot", "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    gInstaller = 0;
    EXPECT_EQ(UPDTUnmount("/tmpRoot"), 0);
    std::string mounts = sandbox::ReadFile("/proc/mounts").value_or("");
    EXPECT_EQ(mounts.find(" /tmpRoot "), std::string::npos) << mounts;
    EXPECT_NE(UPDTUnmount("/tmpRoot"), 0);  // nothing mounted any more

    struct Case {
      const char *label;
      int installer;
      const char *script;
      int result;
      const char *args;
    } cases[] = {
        {"normal", 0, "exit 0", 0, "-R /tmpRoot\n"},
        {"installer", 1, "exit 0", 0, "-f /tmpRoot\n"},
        {"status 32", 0, "exit 32", 32, "-R /tmpRoot\n"},
        // umount killed: the shell reports 128 + 9.
        {"umount killed", 0, "kill -9 $$", 137, "-R /tmpRoot\n"},
        // The shell itself killed: no exit status at all, so no success.
        {"shell killed", 0, "kill -9 $PPID", 255, "-R /tmpRoot\n"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      unlink("/tmp/umount.args");
      ASSERT_TRUE(sandbox::WriteFile(
          "/bin/umount",
          std::string("#!/bin/sh\necho \"$@\" > /tmp/umount.args\n") + c.script + "\n", 0755));
      gInstaller = c.installer;
      EXPECT_EQ(UPDTUnmount("/tmpRoot"), c.result);
      EXPECT_EQ(sandbox::ReadFile("/tmp/umount.args"), std::optional<std::string>(c.args));
    }
    gInstaller = 0;
  });
}

}  // namespace
