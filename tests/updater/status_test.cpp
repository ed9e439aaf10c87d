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
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/error.h"
#include "tests/sandbox/pattern.h"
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

// ---------------------------------------------------------------------------
// Progress file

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

TEST(Progress, CreatedWithMode0666LessUmask) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    struct Case {
      mode_t umask_value;
      const char *mode;
    } cases[] = {{022, "0644"}, {0, "0666"}, {027, "0640"}, {077, "0600"}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.mode);
      unlink(kProgress);
      umask(c.umask_value);
      EXPECT_EQ(UPDTSetProgress('A', 10), 0);
      EXPECT_EQ(Mode(kProgress), c.mode);
    }
    umask(022);
  });
}

// A symbolic link at the progress file's path is never followed: nothing is
// written or created through it.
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
      EXPECT_EQ(UPDTSetProgress('A', -21), -1);
      EXPECT_EQ(sandbox::ReadFile(c.checked), c.content);
      struct stat st;
      ASSERT_EQ(lstat(kProgress, &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
  });
}

// A file the writer may write but not read is written over, not emptied.
TEST(Progress, WriteOnlyFileIsNotTruncated) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    ASSERT_TRUE(sandbox::WriteFile(kProgress, "C:-26:      tail", 0200));
    ASSERT_EQ(chown(kProgress, sandbox::kTestUid, sandbox::kTestGid), 0);
    ASSERT_EQ(setgid(sandbox::kTestGid), 0);
    ASSERT_EQ(setuid(sandbox::kTestUid), 0);
    ASSERT_NE(access(kProgress, R_OK), 0);
    EXPECT_EQ(UPDTSetProgress('A', 10), 0);
    ASSERT_EQ(chmod(kProgress, 0600), 0);
    EXPECT_EQ(sandbox::ReadFile(kProgress), std::string("A:10:       tail"));
  });
}

// A FIFO at the path holds no record, and opening it never waits for a
// reader: the update goes on without its progress record.
TEST(Progress, FifoAtThePathNeverBlocks) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    alarm(10);  // an open that waits for a reader ends the body here
    ASSERT_EQ(mkfifo(kProgress, 0600), 0);
    ASSERT_EQ(chmod(kProgress, 0622), 0);
    // Opened read-write, as root does: nothing can be written over its start.
    EXPECT_EQ(UPDTSetProgress('A', 10), -3);
    // A writer that may only open it for writing finds no reader.
    ASSERT_EQ(setgid(sandbox::kTestGid), 0);
    ASSERT_EQ(setuid(sandbox::kTestUid), 0);
    ASSERT_NE(access(kProgress, R_OK), 0);
    EXPECT_EQ(UPDTSetProgress('A', 10), -1);
    alarm(0);
  });
}

TEST(Progress, FailuresToOpenAndToWrite) {
  sandbox::Appliance a;
  a.AddDir("/tmp/update.progress");
  sandbox::Run(a, [] {
    // A directory at the path cannot be opened.
    EXPECT_EQ(UPDTSetProgress('A', 10), -1);
    ASSERT_EQ(rmdir(kProgress), 0);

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

// The refusal texts: one "extramsg" line, other lines kept, never through a
// symbolic link.
TEST(Message, ExtraMessageTextKeepsOtherLines) {
  sandbox::Appliance a;
  a.AddFile("/etc/victim", "keep me\n", 0644);
  sandbox::Run(a, [] {
    EXPECT_EQ(UPDTWriteMessageText("first"), 1);
    EXPECT_EQ(sandbox::ReadFile(kMessage), std::string("extramsg=\"first\"\n"));

    ASSERT_TRUE(sandbox::WriteFile(kMessage, "a=\"1\"\nextramsg=\"old\"\nb=2\n", 0644));
    EXPECT_EQ(UPDTWriteMessageText("Please upgrade to WYM 2.1 first."), 1);
    EXPECT_EQ(sandbox::ReadFile(kMessage),
              std::string("a=\"1\"\nextramsg=\"Please upgrade to WYM 2.1 first.\"\nb=2\n"));

    struct Case {
      const char *label;
      const char *target;
      const char *checked;
      std::optional<std::string> content;
    } cases[] = {
        {"link to a file", "/etc/victim", "/etc/victim", "keep me\n"},
        {"dangling link", "/etc/created-through-link", "/etc/created-through-link", std::nullopt},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      unlink(kMessage);
      ASSERT_EQ(symlink(c.target, kMessage), 0);
      QUELBErrSet(0, nullptr, 0);
      EXPECT_EQ(UPDTWriteMessageText("text"), -1);
      EXPECT_EQ(QUELBErrGet(), 0x0900);
      EXPECT_STREQ(QUELBErrFileText(), "updater_util.c");
      EXPECT_EQ(sandbox::ReadFile(c.checked), c.content);
      // The link stays: the message file is not replaced by a copy of what
      // it points to.
      struct stat st;
      ASSERT_EQ(lstat(kMessage, &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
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
