// Capability flags of the system information file and the HA state, in the
// sandbox appliance: every case is one Run, a fresh process with fresh
// /tmp, /etc.defaults and /etc.
#include "support/conf.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/internal/fixed_name.h"
#include "tests/sandbox/planted.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/log_match.h"

namespace {

using logmatch::AllLogs;
using logmatch::CountLogs;
using sandbox::Appliance;

constexpr const char kDefaults[] = "/etc.defaults/varkinfo.conf";
constexpr const char kEtc[] = "/etc/varkinfo.conf";
constexpr const char kDualHead[] = "/tmp/.dualhead";
constexpr const char kNotDualHead[] = "/tmp/.not.dualhead";
constexpr const char kHaRunning[] = "/tmp/.ha.running";
constexpr const char kHaNotRunning[] = "/tmp/.ha.not.running";
constexpr const char kRoleActive[] = "/tmp/ha_role_active";
constexpr uid_t kNobody = 65534;

// Runs fn in a forked process and gives its exit status (fn's result), or
// 100 + the signal that ended it. The library's caches start empty in it as
// long as the body itself has not asked.
int InProcess(const std::function<int()> &fn, uid_t uid = 0) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    alarm(10);
    if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(99);
    _exit(fn());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// What kind of object is at path: "file", "dir", "link", "fifo", "none".
std::string Kind(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return "none";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return "other";
}

std::vector<std::string> MarkerKinds() {
  return {Kind(kDualHead), Kind(kNotDualHead), Kind(kHaRunning), Kind(kHaNotRunning)};
}

// "file_check_key_value.c:<n> QUELBFileGetKeyValue(<key>) failed [<code> file_get_key_value.c:<n>]"
std::string ReadFailedLog(const std::string &key, const std::string &code) {
  return "file_check_key_value.c:# QUELBFileGetKeyValue(" + key + ") failed [" + code +
         " file_get_key_value.c:#]";
}

// "file_touch.c:<n> file exist: <marker>, errno=<strerror text>"
std::string TouchLineLog(const std::string &marker, const std::string &error) {
  return "file_touch.c:# file exist: " + marker + ", errno=" + error;
}

// "conf_support_dual_head.c:<n> Failed to touch '<marker>'"
std::string TouchFailedLog(const std::string &marker) {
  return "conf_support_dual_head.c:# Failed to touch '" + marker + "'";
}

void RemountTmpReadOnly() {
  ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
            0)
      << strerror(errno);
}

// ---------------------------------------------------------------------------
// The "yes" rules

TEST(ConfKeyIsYes, ValueRule) {
  Appliance a;
  a.AddFile(kDefaults,
            "k_yes=yes\n"
            "k_YES=YES\n"
            "k_quoted=\"Yes\"\n"
            "k_blanks=  yes  \n"
            "k_four=yesx\n"
            "k_five=yes12\n"
            "k_long=yes yes yes\n"
            "k_no=no\n"
            "k_empty=\n"
            "k_quoted_empty=\"\"\n"
            "k_y=y\n"
            "k_first=yes\nk_first=no\n"
            "k_second=no\nk_second=yes\n"
            "#k_comment=yes\n");
  a.SetEtcVarkinfo("k_etc", "yes");
  sandbox::Run(a, [] {
    struct Case {
      const char *key;
      int want;
    } cases[] = {
        {"k_yes", 1},  {"k_YES", 1},   {"k_quoted", 1}, {"k_blanks", 1},  {"k_four", 0},
        {"k_five", 0}, {"k_long", 0},  {"k_no", 0},     {"k_empty", 0},   {"k_quoted_empty", 0},
        {"k_y", 0},    {"k_first", 1}, {"k_second", 0}, {"k_comment", 0}, {"k_missing", 0},
        {"k_etc", 0},  // only the defaults file counts
        {nullptr, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.key ? c.key : "(null)");
      EXPECT_EQ(QUELBConfKeyIsYes(c.key), c.want);
    }
    // Not cached: a changed file is seen at once.
    ASSERT_TRUE(sandbox::WriteFile(kDefaults, "k_no=yes\n"));
    EXPECT_EQ(QUELBConfKeyIsYes("k_no"), 1);
    EXPECT_EQ(MarkerKinds(), std::vector<std::string>(4, "none"));
  });
}

TEST(ConfKeyIsYes, MissingOrUnreadableFileIsNo) {
  Appliance a;
  a.AddDir("/etc.defaults");
  sandbox::Run(a, [] {
    EXPECT_EQ(QUELBConfKeyIsYes("usbkelvane"), 0);
    ASSERT_EQ(mkdir(kDefaults, 0755), 0);
    EXPECT_EQ(QUELBConfKeyIsYes("usbkelvane"), 0);
  });
}

// The flags that follow the "yes" rule and are answered once per process.
TEST(CachedFlags, AnsweredOnceByTheYesRule) {
  struct Flag {
    const char *key;
    int (*fn)();
  } flags[] = {
      {"usbkelvane", QUELBIsUsbkelvane},
      {"supportraid", QUELBConfSupportRaid},
      {"supportsas", QUELBConfSupportSas},
  };
  struct Value {
    std::optional<std::string> value;  // nullopt: key missing
    int want;
  } values[] = {
      {"YES", 1}, {"yes", 1}, {"yesx", 0}, {"yes12", 0}, {"no", 0}, {std::nullopt, 0},
  };
  for (const auto &f : flags) {
    for (const auto &v : values) {
      SCOPED_TRACE(std::string(f.key) + "=" + v.value.value_or("(missing)"));
      Appliance a;
      a.SetVarkinfo("other", "yes");
      if (v.value) a.SetVarkinfo(f.key, *v.value);
      sandbox::Run(a, [&] {
        EXPECT_EQ(f.fn(), v.want);
        // A changed file is not seen by the same process again.
        ASSERT_TRUE(sandbox::WriteFile(kDefaults,
                                       std::string(f.key) + "=" + (v.want ? "no" : "yes") + "\n"));
        EXPECT_EQ(f.fn(), v.want);
        EXPECT_EQ(QUELBConfKeyIsYes(f.key), 1 - v.want);
        EXPECT_EQ(MarkerKinds(), std::vector<std::string>(4, "none"));
      });
    }
  }
}

TEST(ConfSupportUart2, OnlyLowerCaseYesOnce) {
  struct Case {
    const char *label;
    std::optional<std::string> file;  // nullopt: no file
    int want;
  } cases[] = {
      {"yes", "supportuart2=yes\n", 1},
      {"quoted yes", "supportuart2=\"yes\"\n", 1},
      {"blanks", "supportuart2=  yes \r\n", 1},
      {"YES", "supportuart2=YES\n", 0},
      {"Yes", "supportuart2=Yes\n", 0},
      {"yes with a blank inside quotes", "supportuart2=\"yes \"\n", 0},
      {"longer", "supportuart2=yess\n", 0},
      {"511 bytes", "supportuart2=" + std::string(511, 'y') + "\n", 0},
      {"512 bytes", "supportuart2=" + std::string(512, 'y') + "\n", 0},
      {"no value", "supportuart2=\nsupportuart2=yes\n", 0},
      {"missing key", "other=yes\n", 0},
      {"missing file", std::nullopt, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a;
    if (c.file) a.AddFile(kDefaults, *c.file);
    sandbox::Run(a, [&] {
      EXPECT_EQ(QUELBConfSupportUart2(), c.want);
      ASSERT_TRUE(
          sandbox::WriteFile(kDefaults, c.want ? "supportuart2=no\n" : "supportuart2=yes\n"));
      EXPECT_EQ(QUELBConfSupportUart2(), c.want);
    });
  }
}

// ---------------------------------------------------------------------------
// Dual head

TEST(ConfSupportDualHead, KeyAnswerIsKeptInAMarker) {
  struct Case {
    const char *label;
    std::optional<std::string> value;
    int want;
    const char *marker;
  } cases[] = {
      {"yes", "yes", 1, kDualHead},
      {"YES", "YES", 1, kDualHead},
      {"no", "no", 0, kNotDualHead},
      {"missing key", std::nullopt, 0, kNotDualHead},
      {"long value", std::string(600, 'y'), 0, kNotDualHead},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a;
    a.SetVarkinfo("unique", "vark_test");
    if (c.value) a.SetVarkinfo("support_dual_head", *c.value);
    sandbox::Run(a, [&] {
      EXPECT_EQ(InProcess(QUELBConfSupportDualHead), c.want);
      const bool positive = c.marker == kDualHead;
      EXPECT_EQ(Kind(kDualHead), positive ? "file" : "none");
      EXPECT_EQ(Kind(kNotDualHead), positive ? "none" : "file");
      // A later process answers from the marker, whatever the key says now.
      ASSERT_TRUE(sandbox::WriteFile(
          kDefaults, positive ? "support_dual_head=no\n" : "support_dual_head=yes\n"));
      EXPECT_EQ(InProcess(QUELBConfSupportDualHead), c.want);
      // The same process keeps its answer even when the marker goes.
      EXPECT_EQ(QUELBConfSupportDualHead(), c.want);
      ASSERT_EQ(unlink(c.marker), 0);
      EXPECT_EQ(QUELBConfSupportDualHead(), c.want);
      EXPECT_EQ(Kind(kDualHead), "none");
      EXPECT_EQ(Kind(kNotDualHead), "none");
      for (const auto &r : sandbox::Syslog()) EXPECT_NE(r.priority, LOG_USER | LOG_ERR) << r.text;
    });
  }
}

// Any kind of object that root made at a marker's name counts as a dual-head
// marker (a link to something that exists included), and the positive one
// wins; nothing is written.
TEST(ConfSupportDualHead, MarkersComeFirst) {
  struct Case {
    const char *label;
    std::function<void(Appliance &)> layout;
    const char *key;
    int want;
    const char *positiveAfter;  // kinds of the markers afterwards
    const char *negativeAfter;
  } cases[] = {
      {"positive file", [](Appliance &a) { a.AddFile(kDualHead, ""); }, "no", 1, "file", "none"},
      {"negative file", [](Appliance &a) { a.AddFile(kNotDualHead, ""); }, "yes", 0, "none",
       "file"},
      {"both", [](Appliance &a) { a.AddFile(kDualHead, "").AddFile(kNotDualHead, ""); }, "no", 1,
       "file", "file"},
      {"positive directory", [](Appliance &a) { a.AddDir(kDualHead); }, "no", 1, "dir", "none"},
      {"negative directory", [](Appliance &a) { a.AddDir(kNotDualHead); }, "yes", 0, "none", "dir"},
      {"positive FIFO", [](Appliance &a) { a.AddFifo(kDualHead); }, "no", 1, "fifo", "none"},
      {"positive link to a directory",
       [](Appliance &a) { a.AddDir("/tmp/d").AddSymlink(kDualHead, "/tmp/d"); }, "no", 1, "link",
       "none"},
      {"positive link to a file",
       [](Appliance &a) { a.AddFile("/tmp/f", "").AddSymlink(kDualHead, "/tmp/f"); }, "no", 1,
       "link", "none"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a;
    a.SetVarkinfo("support_dual_head", c.key);
    c.layout(a);
    sandbox::Run(a, [&] {
      EXPECT_EQ(QUELBConfSupportDualHead(), c.want);
      EXPECT_EQ(Kind(kDualHead), c.positiveAfter);
      EXPECT_EQ(Kind(kNotDualHead), c.negativeAfter);
    });
  }
}

// A "no" that comes from a missing or unreadable file is this process's
// answer only: no negative marker is left, so a later process asks again.
TEST(ConfSupportDualHead, NoMarkerWithoutAReadableFile) {
  struct Case {
    const char *label;
    std::function<void(Appliance &)> layout;
    uid_t uid;
    const char *logged_code;  // LOG_DEBUG line of the failed read, or null
  } cases[] = {
      {"missing file", [](Appliance &) {}, 0, "0x0900"},
      {"directory", [](Appliance &a) { a.AddDir(kDefaults); }, 0, nullptr},
      {"not readable by the process",
       [](Appliance &a) { a.AddFile(kDefaults, "support_dual_head=no\n", 0600); }, kNobody,
       "0x0900"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a;
    c.layout(a);
    sandbox::Run(a, [&] {
      EXPECT_EQ(InProcess(QUELBConfSupportDualHead, c.uid), 0);
      EXPECT_EQ(MarkerKinds(), std::vector<std::string>(4, "none"));
      if (c.logged_code) {
        EXPECT_EQ(CountLogs(LOG_DEBUG, ReadFailedLog("support_dual_head", c.logged_code)), 1)
            << AllLogs();
      }
      // Once the file can be read, the next process gets the real answer.
      if (Kind(kDefaults) == "dir") {
        ASSERT_EQ(rmdir(kDefaults), 0);
      }
      ASSERT_TRUE(sandbox::WriteFile(kDefaults, "support_dual_head=yes\n", 0644));
      EXPECT_EQ(InProcess(QUELBConfSupportDualHead, c.uid), 1);
      EXPECT_EQ(Kind(kDualHead), "file");
    });
  }
}

// Each answer of the dual-head key and the marker that keeps it.
struct AnswerMarker {
  const char *value;
  int want;
  const char *marker;
};
constexpr AnswerMarker kAnswerMarkers[] = {{"yes", 1, kDualHead}, {"no", 0, kNotDualHead}};

// A marker that cannot be created is logged; the answer stands.
TEST(ConfSupportDualHead, ReadOnlyTmp) {
  for (const auto &c : kAnswerMarkers) {
    SCOPED_TRACE(c.value);
    Appliance a;
    a.SetVarkinfo("support_dual_head", c.value);
    sandbox::Run(a, [&] {
      RemountTmpReadOnly();
      EXPECT_EQ(QUELBConfSupportDualHead(), c.want);
      EXPECT_EQ(QUELBConfSupportDualHead(), c.want);
      EXPECT_EQ(Kind(c.marker), "none");
      EXPECT_EQ(CountLogs(LOG_ERR, TouchFailedLog(c.marker)), 1) << AllLogs();
    });
  }
}

// A symbolic link in place of a marker is never followed to create its
// target.
TEST(ConfSupportDualHead, MarkerLinksAreNotFollowed) {
  for (const auto &c : kAnswerMarkers) {
    SCOPED_TRACE(c.value);
    Appliance a;
    a.SetVarkinfo("support_dual_head", c.value);
    a.AddSymlink(c.marker, "/etc.defaults/victim");
    sandbox::Run(a, [&] {
      EXPECT_EQ(QUELBConfSupportDualHead(), c.want);
      EXPECT_EQ(Kind("/etc.defaults/victim"), "none");
      EXPECT_EQ(Kind(c.marker), "link");
      EXPECT_EQ(CountLogs(LOG_ERR, TouchFailedLog(c.marker)), 1) << AllLogs();
    });
  }
}

// ---------------------------------------------------------------------------
// HA state

TEST(HaIsRunning, KeysAndNegativeMarker) {
  struct Case {
    const char *label;
    std::optional<std::string> support_ha;
    std::optional<std::string> runha;
    int want;
  } cases[] = {
      {"both yes", "yes", "yes", 1},
      {"any case", "YES", "Yes", 1},
      {"runha missing", "yes", std::nullopt, 0},
      {"runha no", "yes", "no", 0},
      {"support_ha no", "no", "yes", 0},
      {"support_ha missing", std::nullopt, "yes", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a;
    a.SetVarkinfo("unique", "vark_test").SetEtcVarkinfo("other", "1");
    if (c.support_ha) a.SetVarkinfo("support_ha", *c.support_ha);
    if (c.runha) a.SetEtcVarkinfo("runha", *c.runha);
    sandbox::Run(a, [&] {
      EXPECT_EQ(VARKHaIsRunning(), c.want);
      EXPECT_EQ(Kind(kHaNotRunning), c.want ? "none" : "file");
      EXPECT_EQ(Kind(kHaRunning), "none");
      // Not cached: changed keys are seen at once; but a negative marker
      // holds the answer from then on.
      ASSERT_TRUE(sandbox::WriteFile(kDefaults, c.want ? "support_ha=no\n" : "support_ha=yes\n"));
      ASSERT_TRUE(sandbox::WriteFile(kEtc, "runha=yes\n"));
      EXPECT_EQ(VARKHaIsRunning(), 0);
      EXPECT_EQ(Kind(kHaNotRunning), "file");
    });
  }
}

// What root made at an HA marker's name counts when it is a regular file, a
// link to one included; root's directory or link stays as it is when the
// keys say no.
TEST(HaIsRunning, MarkersComeFirst) {
  struct Case {
    const char *label;
    std::function<void(Appliance &)> layout;
    bool keys_yes;
    int want;
    const char *not_running_after;
  } cases[] = {
      {"running file", [](Appliance &a) { a.AddFile(kHaRunning, ""); }, false, 1, "none"},
      {"both files", [](Appliance &a) { a.AddFile(kHaRunning, "").AddFile(kHaNotRunning, ""); },
       false, 1, "file"},
      {"not-running file", [](Appliance &a) { a.AddFile(kHaNotRunning, ""); }, true, 0, "file"},
      {"running link to a file",
       [](Appliance &a) { a.AddFile("/tmp/f", "").AddSymlink(kHaRunning, "/tmp/f"); }, false, 1,
       "none"},
      {"running directory, keys yes", [](Appliance &a) { a.AddDir(kHaRunning); }, true, 1, "none"},
      {"running directory, keys no", [](Appliance &a) { a.AddDir(kHaRunning); }, false, 0, "file"},
      {"not-running directory, keys yes", [](Appliance &a) { a.AddDir(kHaNotRunning); }, true, 1,
       "dir"},
      {"not-running directory, keys no", [](Appliance &a) { a.AddDir(kHaNotRunning); }, false, 0,
       "dir"},
      {"not-running link to a file, keys yes",
       [](Appliance &a) { a.AddFile("/tmp/f", "").AddSymlink(kHaNotRunning, "/tmp/f"); }, true, 0,
       "link"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a;
    a.SetVarkinfo("support_ha", c.keys_yes ? "yes" : "no").SetEtcVarkinfo("runha", "yes");
    c.layout(a);
    sandbox::Run(a, [&] {
      EXPECT_EQ(VARKHaIsRunning(), c.want);
      EXPECT_EQ(Kind(kHaNotRunning), c.not_running_after);
    });
  }
}

// "runha" is read only when "support_ha" says yes; a "no" that comes from a
// missing or unreadable file leaves no marker.
TEST(HaIsRunning, NoMarkerWithoutAReadableFile) {
  struct Case {
    const char *label;
    std::function<void(Appliance &)> layout;
    uid_t uid;
    bool marker;
    const char *logged_key;  // LOG_DEBUG line of a failed read, or null
  } cases[] = {
      {"defaults missing", [](Appliance &a) { a.SetEtcVarkinfo("runha", "yes"); }, 0, false,
       "support_ha"},
      {"defaults unreadable",
       [](Appliance &a) {
         a.AddFile(kDefaults, "support_ha=yes\n", 0600).SetEtcVarkinfo("runha", "yes");
       },
       kNobody, false, "support_ha"},
      {"defaults a directory", [](Appliance &a) { a.AddDir(kDefaults); }, 0, false, nullptr},
      {"current file missing", [](Appliance &a) { a.SetVarkinfo("support_ha", "yes"); }, 0, false,
       "runha"},
      {"current file unreadable",
       [](Appliance &a) { a.SetVarkinfo("support_ha", "yes").AddFile(kEtc, "runha=no\n", 0600); },
       kNobody, false, "runha"},
      // support_ha says no: the current file is not read, so its absence
      // does not matter.
      {"support_ha no, current file missing",
       [](Appliance &a) { a.SetVarkinfo("support_ha", "no"); }, 0, true, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a;
    c.layout(a);
    sandbox::Run(a, [&] {
      EXPECT_EQ(InProcess(VARKHaIsRunning, c.uid), 0);
      EXPECT_EQ(Kind(kHaNotRunning), c.marker ? "file" : "none");
      EXPECT_EQ(CountLogs(LOG_DEBUG, ReadFailedLog("runha", "0x0900")),
                c.logged_key && strcmp(c.logged_key, "runha") == 0 ? 1 : 0)
          << AllLogs();
      EXPECT_EQ(CountLogs(LOG_DEBUG, ReadFailedLog("support_ha", "0x0900")),
                c.logged_key && strcmp(c.logged_key, "support_ha") == 0 ? 1 : 0)
          << AllLogs();
      if (c.marker) return;
      // Once both files can be read, HA is seen running.
      if (Kind(kDefaults) == "dir") {
        ASSERT_EQ(rmdir(kDefaults), 0);
      }
      ASSERT_TRUE(sandbox::WriteFile(kDefaults, "support_ha=yes\n", 0644));
      ASSERT_TRUE(sandbox::WriteFile(kEtc, "runha=yes\n", 0644));
      EXPECT_EQ(InProcess(VARKHaIsRunning, c.uid), 1);
    });
  }
}

TEST(HaIsRunning, ReadOnlyTmpAndLinksAreHarmless) {
  struct Case {
    const char *label;
    bool read_only;
  } cases[] = {{"read-only /tmp", true}, {"marker is a link", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a;
    a.SetVarkinfo("support_ha", "no");
    if (!c.read_only) a.AddSymlink(kHaNotRunning, "/etc.defaults/victim");
    sandbox::Run(a, [&] {
      if (c.read_only) RemountTmpReadOnly();
      EXPECT_EQ(VARKHaIsRunning(), 0);
      EXPECT_EQ(VARKHaIsRunning(), 0);
      EXPECT_EQ(Kind(kHaNotRunning), c.read_only ? "none" : "link");
      EXPECT_EQ(Kind("/etc.defaults/victim"), "none");
    });
  }
}

TEST(HaIsActive, RunningAndActiveRole) {
  struct Case {
    const char *label;
    std::function<void(Appliance &)> layout;
    int want;
  } cases[] = {
      {"not running, role file",
       [](Appliance &a) { a.SetVarkinfo("support_ha", "no").AddFile(kRoleActive, ""); }, 0},
      {"running marker, role file",
       [](Appliance &a) { a.AddFile(kHaRunning, "").AddFile(kRoleActive, ""); }, 1},
      {"running by keys, role file",
       [](Appliance &a) {
         a.SetVarkinfo("support_ha", "yes").SetEtcVarkinfo("runha", "yes").AddFile(kRoleActive, "");
       },
       1},
      {"running, no role", [](Appliance &a) { a.AddFile(kHaRunning, ""); }, 0},
      {"running, role directory",
       [](Appliance &a) { a.AddFile(kHaRunning, "").AddDir(kRoleActive); }, 0},
      {"negative marker, role file",
       [](Appliance &a) {
         a.AddFile(kHaNotRunning, "").AddFile(kRoleActive, "").SetVarkinfo("support_ha", "yes");
       },
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Appliance a;
    c.layout(a);
    sandbox::Run(a, [&] {
      EXPECT_EQ(VARKHaIsActive(), c.want);
      EXPECT_EQ(VARKHaIsActive(), c.want);
    });
  }
}

// ---------------------------------------------------------------------------
// Markers that another account put in /tmp: root never obeys them, and a
// marker that root writes replaces them.

struct MarkerCase {
  const char *marker;
  std::function<void(Appliance &)> keys;  // keys and files that answer otherwise
  int (*ask)();
  int honoured;         // the answer when root made the marker
  int absent;           // the answer without it
  const char *written;  // the marker written without it, or null
};

const MarkerCase kMarkerCases[] = {
    {kDualHead, [](Appliance &a) { a.SetVarkinfo("support_dual_head", "no"); },
     QUELBConfSupportDualHead, 1, 0, kNotDualHead},
    {kNotDualHead, [](Appliance &a) { a.SetVarkinfo("support_dual_head", "yes"); },
     QUELBConfSupportDualHead, 0, 1, kDualHead},
    {kHaRunning, [](Appliance &a) { a.SetVarkinfo("support_ha", "no"); }, VARKHaIsRunning, 1, 0,
     kHaNotRunning},
    {kHaNotRunning,
     [](Appliance &a) { a.SetVarkinfo("support_ha", "yes").SetEtcVarkinfo("runha", "yes"); },
     VARKHaIsRunning, 0, 1, nullptr},
    {kRoleActive, [](Appliance &a) { a.SetVarkinfo("support_ha", "no").AddFile(kHaRunning, ""); },
     VARKHaIsActive, 1, 0, nullptr},
};

TEST(Markers, OnlyRootsOwnAreObeyed) {
  for (const MarkerCase &m : kMarkerCases) {
    for (int k = -1; k < static_cast<int>(std::size(planted::kKinds)); ++k) {
      const bool roots = k < 0;
      SCOPED_TRACE(std::string(m.marker) + ": " +
                   (roots ? "root's file" : planted::Label(planted::kKinds[k])));
      Appliance a;
      m.keys(a);
      if (roots) a.AddFile(m.marker, "");
      sandbox::Run(a, [&] {
        if (!roots) {
          ASSERT_TRUE(planted::Put(planted::kKinds[k], m.marker));
        }
        struct stat before;
        ASSERT_EQ(lstat(m.marker, &before), 0);
        EXPECT_EQ(InProcess(m.ask), roots ? m.honoured : m.absent);
        // A later process does not obey it either.
        EXPECT_EQ(InProcess(m.ask), roots ? m.honoured : m.absent);
        if (!roots && m.written) {
          EXPECT_TRUE(quelb::IsRootFile(m.written));
        }
        // What stands at the marker's name is left as it was.
        struct stat after;
        ASSERT_EQ(lstat(m.marker, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
      });
    }
  }
}

// The marker that root writes is its own empty file, made afresh: another
// account's file at its name is not kept (nor its content, owner or mode),
// and nothing is written through a link or a second name.
TEST(Markers, WrittenAfreshOverAnotherAccountsName) {
  struct Case {
    const char *marker;
    std::function<void(Appliance &)> keys;
    int (*ask)();
    int want;
  } cases[] = {
      {kDualHead, [](Appliance &a) { a.SetVarkinfo("support_dual_head", "yes"); },
       QUELBConfSupportDualHead, 1},
      {kNotDualHead, [](Appliance &a) { a.SetVarkinfo("support_dual_head", "no"); },
       QUELBConfSupportDualHead, 0},
      {kHaNotRunning, [](Appliance &a) { a.SetVarkinfo("support_ha", "no"); }, VARKHaIsRunning, 0},
  };
  for (const Case &c : cases) {
    for (planted::Kind kind : planted::kKinds) {
      SCOPED_TRACE(std::string(c.marker) + ": " + planted::Label(kind));
      Appliance a;
      c.keys(a);
      sandbox::Run(a, [&] {
        ASSERT_TRUE(planted::Put(kind, c.marker, "evil=1\n"));
        EXPECT_EQ(InProcess(c.ask), c.want);
        struct stat st;
        ASSERT_EQ(lstat(c.marker, &st), 0);
        EXPECT_TRUE(quelb::IsRootFile(st));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // Root's files that the link and the second name led to are as
        // they were.
        if (kind == planted::Kind::kLink) {
          EXPECT_EQ(sandbox::ReadFile(planted::kLinkTarget), "evil=1\n");
        }
        if (kind == planted::Kind::kHardLink) {
          EXPECT_EQ(sandbox::ReadFile(planted::kShared), "evil=1\n");
          ASSERT_EQ(lstat(planted::kShared, &st), 0);
          EXPECT_EQ(st.st_nlink, 1u);
        }
        // The next process answers from it.
        EXPECT_EQ(InProcess(c.ask), c.want);
      });
    }
  }
}

// A marker that cannot be put down is logged with the touch's line, whatever
// keeps it from the name: what root made there takes no file, the name
// cannot be cleared (a mount point), or /tmp takes nothing. The answer
// stands, and so does what stood at the name.
TEST(Markers, FailedTouchIsLogged) {
  constexpr char kTheirs[] = "/tmp/theirs";
  // Another account's file mounted at the marker's name: the name cannot be
  // removed.
  const auto mountTheirs = [kTheirs](const char *marker) {
    ASSERT_TRUE(planted::File(kTheirs, "theirs\n"));
    ASSERT_TRUE(sandbox::WriteFile(marker, ""));
    ASSERT_EQ(mount(kTheirs, marker, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  };
  struct Case {
    const char *label;
    const char *marker;
    std::function<void(Appliance &)> layout;
    std::function<void()> before;  // in the body, before the question
    const char *error;
    const char *kindAfter;
  } cases[] = {
      {"root's directory", kHaNotRunning, [](Appliance &a) { a.AddDir(kHaNotRunning); }, [] {},
       "Is a directory", "dir"},
      {"root's FIFO", kHaNotRunning, [](Appliance &a) { a.AddFifo(kHaNotRunning); }, [] {},
       "No such device or address", "fifo"},
      {"root's link to a directory", kHaNotRunning,
       [](Appliance &a) { a.AddDir("/tmp/d").AddSymlink(kHaNotRunning, "/tmp/d"); }, [] {},
       "Too many levels of symbolic links", "link"},
      {"another account's file mounted at the HA marker", kHaNotRunning, [](Appliance &) {},
       [&] { mountTheirs(kHaNotRunning); }, "Device or resource busy", "file"},
      {"another account's file mounted at the dual-head marker", kDualHead, [](Appliance &) {},
       [&] { mountTheirs(kDualHead); }, "Device or resource busy", "file"},
      {"read-only /tmp, HA marker", kHaNotRunning, [](Appliance &) {}, RemountTmpReadOnly,
       "Read-only file system", "none"},
      {"read-only /tmp, dual-head marker", kNotDualHead, [](Appliance &) {}, RemountTmpReadOnly,
       "Read-only file system", "none"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const bool ha = c.marker == kHaNotRunning;
    Appliance a;
    if (ha) {
      a.SetVarkinfo("support_ha", "no");
    } else {
      a.SetVarkinfo("support_dual_head", c.marker == kDualHead ? "yes" : "no");
    }
    c.layout(a);
    sandbox::Run(a, [&c, ha] {
      c.before();
      if (testing::Test::HasFatalFailure()) return;
      if (ha) {
        EXPECT_EQ(VARKHaIsRunning(), 0);
      } else {
        EXPECT_EQ(QUELBConfSupportDualHead(), c.marker == kDualHead ? 1 : 0);
        EXPECT_EQ(CountLogs(LOG_ERR, TouchFailedLog(c.marker)), 1) << AllLogs();
      }
      EXPECT_EQ(CountLogs(LOG_ERR, TouchLineLog(c.marker, c.error)), 1) << AllLogs();
      EXPECT_EQ(Kind(c.marker), c.kindAfter);
      if (Kind(c.marker) == "file") {
        EXPECT_EQ(sandbox::ReadFile(c.marker), "theirs\n");
        umount2(c.marker, MNT_DETACH);
      }
    });
  }
}

}  // namespace
