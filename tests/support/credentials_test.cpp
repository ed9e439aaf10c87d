/*
 * Tests the credential switches (CredByNameCore, CredByExecutableCore, CredSetEffective,
 * ResetCredentials and its by-name and by-executable forms) by running each body through InChild
 * inside the sandbox appliance. Now reads the real, effective and saved uid and gid triples.
 * Permanent and EffectiveOnly build the two expected results: all three ids set to the target, or
 * only the effective ones, with root kept as real and saved. Groups and GroupsText turn the
 * supplementary list into sorted text, for comparison with what initgroups set. The cases check
 * both kinds of switch, check that refusals change neither ids nor groups, and check that each
 * refusal is logged once, in call order, at LOG_AUTH|LOG_ERR.
 */
#include "support/credentials.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/log_match.h"
#include "tests/support/proc_probe.h"
#include "tests/support/seccomp_fault.h"

namespace {

using probe::InChild;
using probe::ScratchDir;

// The sandbox appliance's own accounts (tests/sandbox/sandbox.h): every case
// that looks an account up runs in the appliance, never against the host's.
using sandbox::kTestUser;
constexpr uid_t kNobody = sandbox::kNobodyUid;
constexpr gid_t kNogroup = sandbox::kNobodyGid;
constexpr uid_t kTester = sandbox::kTestUid;
constexpr gid_t kTesterGroup = sandbox::kTestGid;
constexpr uid_t kNoEntry = 54321;  // a uid without a password entry
// The supplementary groups initgroups gives each, as GroupsText writes them.
const std::string kNobodyGroups = std::to_string(kNogroup) + " ";
// Groups sorts its result, so this text matches only while kTestGid is below kTestExtraGid.
const std::string kTesterGroups =
    std::to_string(kTesterGroup) + " " + std::to_string(sandbox::kTestExtraGid) + " ";

// InChild within the appliance.
void InAppliance(const std::function<void(std::string &fail)> &body) {
  sandbox::Run(sandbox::Appliance(), [&body] { InChild(body); });
}

// Real, effective and saved ids in getresuid/getresgid order; == compares all six, and << prints
// them as "uids r/e/s gids r/e/s" in gtest failure messages.
struct Ids {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  bool operator==(const Ids &o) const {
    return ru == o.ru && eu == o.eu && su == o.su && rg == o.rg && eg == o.eg && sg == o.sg;
  }
};

std::ostream &operator<<(std::ostream &os, const Ids &i) {
  return os << "uids " << i.ru << "/" << i.eu << "/" << i.su << " gids " << i.rg << "/" << i.eg
            << "/" << i.sg;
}

// Ids{} starts at zero, and each getres call fills its three fields in place.
Ids Now() {
  Ids i{};
  getresuid(&i.ru, &i.eu, &i.su);
  getresgid(&i.rg, &i.eg, &i.sg);
  return i;
}

Ids Permanent(uid_t u, gid_t g) { return Ids{u, u, u, g, g, g}; }
// Root stays in the real and saved slots, which lets a later reset regain it:
// EffectiveOnly(kTester, kTesterGroup) expects uids 0/kTester/0 and gids 0/kTesterGroup/0.
Ids EffectiveOnly(uid_t u, gid_t g) { return Ids{0, u, 0, 0, g, 0}; }

// The first getgroups call, with size 0, returns only the count. The second fills the vector, and
// resize keeps what it actually wrote. Sorting makes the comparison independent of kernel order.
std::vector<gid_t> Groups() {
  std::vector<gid_t> g(getgroups(0, nullptr));
  g.resize(getgroups(static_cast<int>(g.size()), g.data()));
  std::sort(g.begin(), g.end());
  return g;
}

// Each gid is followed by a space: {5, 7} gives "5 7 ".
std::string GroupsText(const std::vector<gid_t> &groups) {
  std::string s;
  for (gid_t g : groups) s += std::to_string(g) + " ";
  return s;
}

// The gid alone decides: any uid paired with group 1, root included, is effective-only, and any
// other gid (0, 2, nogroup) is not.
TEST(CredEffectiveOnly, OnlyGroupOneMeansEffectiveOnly) {
  EXPECT_TRUE(CredEffectiveOnly(kNobody, 1));
  EXPECT_TRUE(CredEffectiveOnly(0, 1));
  EXPECT_FALSE(CredEffectiveOnly(kTester, 0));
  EXPECT_FALSE(CredEffectiveOnly(kTester, 2));
  EXPECT_FALSE(CredEffectiveOnly(1, kNogroup));
}

// setresuid(2) and setresgid(2) fail with EPERM in the calling thread from
// now on. Returns "" or what went wrong.
std::string RefuseIdChanges() {
  return fault::RefuseSyscalls({SYS_setresuid, SYS_setresgid}, EPERM);
}

// An effective id that already matches is not set again: with every id
// change refused, only the switches that need no call succeed.
TEST(CredSetEffective, NoCallForAnIdThatAlreadyMatches) {
  // ok is CredSetEffective's expected result while every setresuid/setresgid is refused. It can
  // succeed only when both uid and gid already equal the effective ids: "root, other group" needs
  // a setresgid, so it fails.
  struct Case {
    const char *label;
    bool effective_nobody_first;  // switch effective-only to nobody before
    uid_t uid;
    gid_t gid;
    bool ok;
  } cases[] = {
      {"root to root", false, 0, 0, true},
      {"root, other group", false, 0, kNogroup, false},
      {"root, other user", false, kNobody, 0, false},
      {"nobody to nobody", true, kNobody, kNogroup, true},
      {"nobody back to root", true, 0, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    InAppliance([&](std::string &fail) {
      // The switch to nobody happens before the refusal is installed, because afterwards it would
      // itself be refused.
      if (c.effective_nobody_first) CHILD_CHECK(fail, CredByNameCore("nobody", true));
      const Ids before = Now();
      CHILD_CHECK_EQ(fail, RefuseIdChanges(), "");
      CHILD_CHECK_EQ(fail, CredSetEffective(c.uid, c.gid), c.ok);
      // Whether the call succeeded or failed, the ids are expected unchanged: refused calls change
      // nothing, and matching ids are never set again.
      CHILD_CHECK_EQ(fail, Now(), before);
    });
  }
}

TEST(CredByName, PermanentAndEffectiveOnlySwitches) {
  sandbox::Run(sandbox::Appliance(), [] {
    InChild([&](std::string &fail) {
      CHILD_CHECK(fail, CredByNameCore(kTestUser, false));
      CHILD_CHECK_EQ(fail, Now(), Permanent(kTester, kTesterGroup));
      CHILD_CHECK_EQ(fail, GroupsText(Groups()), kTesterGroups);
      // No way back.
      CHILD_CHECK(fail, !ResetCredentialsByName("nobody", true));
      CHILD_CHECK(fail, !ResetCredentialsByExecutable("/bin/sh", true));
      // The entry is copied out because getpwnam's static result is overwritten by the lookups
      // inside the calls that follow.
      struct passwd root = *getpwnam("root");
      CHILD_CHECK(fail, !ResetCredentials(false, root));
      CHILD_CHECK_EQ(fail, Now(), Permanent(kTester, kTesterGroup));
    });
    // An effective-only switch keeps root as the saved uid, so the by-name reset first regains
    // root and then takes nobody, along with nobody's groups.
    InChild([&](std::string &fail) {
      CHILD_CHECK(fail, CredByNameCore(std::string(kTestUser), true));
      CHILD_CHECK_EQ(fail, Now(), EffectiveOnly(kTester, kTesterGroup));
      CHILD_CHECK_EQ(fail, GroupsText(Groups()), kTesterGroups);
      // Root is regained, then the next user is taken.
      CHILD_CHECK(fail, ResetCredentialsByName(std::string("nobody"), true));
      CHILD_CHECK_EQ(fail, Now(), EffectiveOnly(kNobody, kNogroup));
      CHILD_CHECK_EQ(fail, GroupsText(Groups()), kNobodyGroups);
      struct passwd tester = *getpwnam(kTestUser);
      // Called with false after an effective-only switch, the reset ends in a permanent switch.
      CHILD_CHECK(fail, ResetCredentials(false, tester));
      CHILD_CHECK_EQ(fail, Now(), Permanent(kTester, kTesterGroup));
    });
  });
}

// The unknown name and the null name are both refused by all three calls, with every id still root
// and the group list unchanged, so each refusal happens before anything is set.
TEST(CredByName, RefusalsLeaveTheIdsAlone) {
  struct Case {
    const char *label;
    const char *name;
  } cases[] = {
      {"unknown user", "quelb-no-such-user"},
      {"null name", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    InAppliance([&](std::string &fail) {
      const auto groups = Groups();
      CHILD_CHECK(fail, !CredByNameCore(c.name, false));
      CHILD_CHECK(fail, !CredByNameCore(c.name, true));
      CHILD_CHECK(fail, !ResetCredentialsByName(c.name, true));
      CHILD_CHECK_EQ(fail, Now(), Permanent(0, 0));
      CHILD_CHECK(fail, Groups() == groups);
    });
  }
}

// Once permanently nobody, the process may no longer set groups, so the tester switch fails
// (initgroups gives EPERM) and the nobody ids stay whole.
TEST(CredByName, UnprivilegedCallerCannotSetGroups) {
  InAppliance([&](std::string &fail) {
    CHILD_CHECK(fail, CredByNameCore("nobody", false));
    CHILD_CHECK(fail, !CredByNameCore(kTestUser, false));
    CHILD_CHECK_EQ(fail, Now(), Permanent(kNobody, kNogroup));
  });
}

// A file in a scratch directory owned as given.
std::string MakeFile(const ScratchDir &dir, const std::string &name, uid_t uid, gid_t gid) {
  const std::string path = dir / name;
  FILE *f = fopen(path.c_str(), "we");
  if (f) fclose(f);
  if (chown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << path;
  return path;
}

// The file's owner picks the user, and its gid only picks the kind of switch: group 1 gives
// effective-only, anything else permanent. The ids taken come from the owner's password entry, so
// "another group" (gid 4) still ends with kNogroup. An owner with no entry is refused and leaves
// root.
TEST(CredByExecutable, OwnerAndGroupDecide) {
  struct Case {
    const char *label;
    uid_t uid;
    gid_t gid;
    bool ok;
    Ids ids;
  } cases[] = {
      {"ordinary group: permanent", kNobody, kNogroup, true, Permanent(kNobody, kNogroup)},
      {"another group: permanent, owner's group", kNobody, 4, true, Permanent(kNobody, kNogroup)},
      {"group 1: effective only", kNobody, 1, true, EffectiveOnly(kNobody, kNogroup)},
      {"owner without an entry", kNoEntry, kNogroup, false, Permanent(0, 0)},
  };
  sandbox::Run(sandbox::Appliance(), [&cases] {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      // The name is built from uid.gid so the cases' files stay distinct in one directory.
      const std::string path =
          MakeFile(dir, std::to_string(c.uid) + "." + std::to_string(c.gid), c.uid, c.gid);
      InChild([&](std::string &fail) {
        CHILD_CHECK_EQ(fail, CredByExecutableCore(path, true), c.ok);
        CHILD_CHECK_EQ(fail, Now(), c.ids);
      });
    }
  });
}

// The link is owned by kTester with group 1, the target by nobody. With true the target decides,
// giving a permanent switch to nobody; with false the link's own owner and group decide, giving an
// effective-only switch to tester.
TEST(CredByExecutable, SymbolicLinks) {
  sandbox::Run(sandbox::Appliance(), [] {
    ScratchDir dir;
    const std::string target = MakeFile(dir, "target", kNobody, kNogroup);
    const std::string link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // lchown sets the owner of the link itself and leaves the target untouched.
    ASSERT_EQ(lchown(link.c_str(), kTester, 1), 0);
    InChild([&](std::string &fail) {
      CHILD_CHECK(fail, CredByExecutableCore(link.c_str(), true));
      CHILD_CHECK_EQ(fail, Now(), Permanent(kNobody, kNogroup));
    });
    InChild([&](std::string &fail) {
      CHILD_CHECK(fail, CredByExecutableCore(link.c_str(), false));
      CHILD_CHECK_EQ(fail, Now(), EffectiveOnly(kTester, kTesterGroup));
      // After an effective-only switch, a reset to another file's owner works.
      CHILD_CHECK(fail, ResetCredentialsByExecutable(target.c_str(), true));
      CHILD_CHECK_EQ(fail, Now(), Permanent(kNobody, kNogroup));
    });
  });
}

// A null path and a missing file are refused in both modes and by the reset, and root stays in all
// six ids.
TEST(CredByExecutable, Refusals) {
  struct Case {
    const char *label;
    const char *path;
  } cases[] = {
      {"null path", nullptr},
      {"missing file", "/var/tmp/quelb-no-such-file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    InAppliance([&](std::string &fail) {
      CHILD_CHECK(fail, !CredByExecutableCore(c.path, true));
      CHILD_CHECK(fail, !CredByExecutableCore(c.path, false));
      CHILD_CHECK(fail, !ResetCredentialsByExecutable(c.path, true));
      CHILD_CHECK_EQ(fail, Now(), Permanent(0, 0));
    });
  }
}

// Called with true while still root, the reset gives an effective-only switch. The false call
// after an effective-only switch in PermanentAndEffectiveOnlySwitches ends permanent instead.
TEST(ResetCredentials, AsRootGoesStraightToTheSwitch) {
  InAppliance([&](std::string &fail) {
    struct passwd tester = *getpwnam(kTestUser);
    CHILD_CHECK(fail, ResetCredentials(true, tester));
    CHILD_CHECK_EQ(fail, Now(), EffectiveOnly(kTester, kTesterGroup));
  });
}

// Every refusal is logged at the authorisation facility, captured by the
// sandbox appliance's "/dev/log".

TEST(CredentialsSyslog, RefusalsAreLoggedAtTheAuthorisationFacility) {
  sandbox::Run(sandbox::Appliance().AddFile("/srv/stray", "", 0755), [] {
    // Owner 54321 has no password entry, which produces the getpwuid refusal.
    ASSERT_EQ(chown("/srv/stray", 54321, 0), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each refused call logs exactly one line, and the calls run in the same order as the
      // expected list.
      bool all_refused = !CredByNameCore("quelb-no-such-user", false) &&
                         !CredByNameCore(static_cast<const char *>(nullptr), true) &&
                         !CredByExecutableCore(static_cast<const char *>(nullptr), true) &&
                         !CredByExecutableCore("/nonexistent/program", false) &&
                         !CredByExecutableCore("/srv/stray", true);
      // Once permanently another user, neither groups nor root come back.
      bool switched = CredByNameCore("nobody", false);
      struct passwd entry = *getpwnam(kTestUser);
      all_refused = all_refused && !CredByNameCore(kTestUser, false) &&
                    !ResetCredentials(false, entry) && !ResetCredentialsByName(kTestUser, true) &&
                    !ResetCredentialsByExecutable("/bin/sh", true);
      // _exit skips the atexit handlers and stdio buffers the child inherited. Status 0 means
      // every refusal failed and the nobody switch succeeded.
      _exit(all_refused && switched ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    const auto records = sandbox::Syslog();
    const std::vector<std::string> expected = {
        "ERROR: getpwnam(quelb-no-such-user) [Name not found]",
        "ERROR: name shall NOT be NULL",
        "ERROR: path shall NOT be NULL",
        "ERROR: stat(/nonexistent/program) [No such file or directory]",
        "ERROR: getpwuid(54321) [UID not found]",
        "ERROR: initgroups(" + std::string(kTestUser) + ", " + std::to_string(kTesterGroup) +
            ") [Operation not permitted]",
        "ERROR: You shall not pass by ResetCredentials!",
        "ERROR: You shall not pass by ResetCredentialsByName!",
        "ERROR: You shall not pass by ResetCredentialsByExecutable!",
    };
    std::vector<std::string> texts;
    for (const auto &r : records) {
      // Only LOG_AUTH|LOG_ERR records are kept. The size check that follows then proves no record
      // of any other priority was logged.
      if (r.priority == (LOG_AUTH | LOG_ERR)) texts.push_back(r.text);
    }
    EXPECT_EQ(texts, expected) << logmatch::AllLogs();
    EXPECT_EQ(records.size(), expected.size()) << logmatch::AllLogs();
  });
}

}  // namespace
