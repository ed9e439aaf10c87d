// The factory step: its retry loop, the verification of the factory
// partition, and mode -f end to end.
#include "updater/factory.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <string>
#include <vector>

#include "support/boot/boot_lock.h"
#include "support/checksum.h"
#include "tests/sandbox/sandbox.h"
#include "updater/settings.h"

namespace {

constexpr const char kPackageDir[] = "/volume1/upd@te";

using sandbox::BootSemValue;
using sandbox::CountSyslog;

bool IsMounted(const std::string &mountPoint) { return sandbox::MountCount(mountPoint) > 0; }

// "checksum.vark" lines for the named files of dir, as the package builder
// writes them: the cksum tool's checksum and size, the name, size plus the
// sample position, and the sample sum.
std::string ChecksumFile(const std::string &dir, const std::vector<std::string> &names) {
  std::string out;
  for (const auto &name : names) {
    std::string path = dir + "/" + name;
    sandbox::RunResult r = sandbox::Execute({"/usr/bin/cksum", "-o", "3", path});
    EXPECT_EQ(r.exit_status, 0) << r;
    char crc[32] = {}, size[32] = {};
    EXPECT_EQ(sscanf(r.stdout_text.c_str(), "%31s %31s", crc, size), 2) << r;
    // VARKChecksumSample fills these three through its pointers; the line's fourth field is its
    // byte count plus its sample position, and the EXPECT flags a nonzero return, after which the
    // starting values here would go into the line.
    long position = -1, sum = 0, bytes = 0;
    EXPECT_EQ(VARKChecksumSample(path.c_str(), &position, &sum, &bytes), 0) << path;
    out += std::string(crc) + " " + size + " " + name + " " + std::to_string(bytes + position) +
           " " + std::to_string(sum) + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// The retry loop, over counting steps
// ---------------------------------------------------------------------------

struct FakeSteps {
  // Returned by FakeFlags on every call; a negative value stands for an error from the flags step.
  int flags = 0;
  bool mountFails = false;
  int verifyFailures = 0;  // the first n verifications fail
  // Every call is counted, including a mount that fails.
  int mounts = 0, umounts = 0, verifies = 0;
  // Set only by a mount that succeeds and cleared by any unmount, so it tracks whether the fake
  // partition is mounted.
  bool mounted = false;
  // Calls made in the wrong state; every case expects all three to stay 0, so the loop must pair
  // each successful mount with one unmount and verify only between them.
  int mountWhileMounted = 0, umountWhileUnmounted = 0, verifyWhileUnmounted = 0;
  // Lets the test check that the loop passes the flags it read on to the verification unchanged.
  int lastVerifyFlags = 0;
};
// The fake steps are free functions with no context argument, so they share their state through
// this global, which each case resets.
FakeSteps g_fake;

int FakeFlags() { return g_fake.flags; }
// The out-of-order check runs before the failure, so a mount attempted while mounted is recorded
// even when it then fails.
int FakeMount() {
  ++g_fake.mounts;
  if (g_fake.mounted) ++g_fake.mountWhileMounted;
  if (g_fake.mountFails) return -1;
  g_fake.mounted = true;
  return 0;
}
// Always succeeds; it only clears the state, so the test sees whether the loop ever unmounts a
// partition that is not mounted.
int FakeUmount() {
  ++g_fake.umounts;
  if (!g_fake.mounted) ++g_fake.umountWhileUnmounted;
  g_fake.mounted = false;
  return 0;
}
// Fails the first verifyFailures calls and passes after that: with verifyFailures 2, calls 1 and 2
// return -1 and call 3 returns 0, which gives "third attempt verifies" 3 mounts, 3 unmounts and 2
// retry lines.
int FakeVerify(int flags) {
  ++g_fake.verifies;
  g_fake.lastVerifyFlags = flags;
  if (!g_fake.mounted) ++g_fake.verifyWhileUnmounted;
  return g_fake.verifies <= g_fake.verifyFailures ? -1 : 0;
}

// One row per scenario; the fields from result on are what the loop must produce, given the fake's
// flags, mount and verify behaviour and the group-update setting.
struct LoopCase {
  const char *label;
  int flags;
  bool mountFails;
  int verifyFailures;
  // Copied into gGroupUpdate before the call.
  int group;
  int result;
  // Expected final value of the int the loop writes through its pointer.
  int fatal;
  int mounts;
  int umounts;
  int verifyFailedLines;  // "failed to verify images, retry %d"
  int mountFailedLines;   // "Failed to mount factory partition"
  int retryInfoLines;     // LOG_INFO "failed to update factory partition, retry %d"
};

TEST(FactoryLoop, AttemptsMountsAndResults) {
  // Trace of the second row: flags 2 and 99 failing verifications give five attempts, each a
  // mount, a failed verify and an unmount, so 5 mounts, 5 unmounts, 5 error lines and result 21.
  // In the last row the flags step returns -4: five attempts mount nothing, each logs a LOG_INFO
  // retry line, and -4 is the result.
  static const LoopCase kCases[] = {
      {"no factory flags: nothing mounted", 0, false, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"verification keeps failing: five attempts", 2, false, 99, 0, 21, 0, 5, 5, 5, 0, 0},
      {"group update: first failure is fatal", 2, false, 99, 1, 21, 1, 1, 1, 1, 0, 0},
      {"group update that verifies: not fatal", 3, false, 0, 1, 0, 0, 1, 1, 0, 0, 0},
      {"third attempt verifies", 1, false, 2, 0, 0, 0, 3, 3, 2, 0, 0},
      {"mount keeps failing: nothing unmounted", 2, true, 0, 0, 21, 0, 5, 0, 0, 5, 0},
      {"mount failures are not fatal in a group update", 2, true, 0, 1, 21, 0, 5, 0, 0, 5, 0},
      {"flags error: its value is the result", -4, false, 0, 0, -4, 0, 0, 0, 0, 0, 5},
  };
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    const FactoryUpdateOps ops = {FakeFlags, FakeMount, FakeUmount, FakeVerify};
    for (const LoopCase &c : kCases) {
      SCOPED_TRACE(c.label);
      // Resets all counters and the mounted state so one case cannot leak into the next.
      g_fake = FakeSteps{};
      g_fake.flags = c.flags;
      g_fake.mountFails = c.mountFails;
      g_fake.verifyFailures = c.verifyFailures;
      gGroupUpdate = c.group;
      // Only log lines written after this mark are counted, since every case shares one syslog.
      size_t mark = sandbox::SyslogMark();
      // 7 is neither expected value, so the check below proves the loop writes fatal on every
      // path, including when nothing is mounted.
      int fatal = 7;
      EXPECT_EQ(UPDTUpdateFactoryPartitionWith(&fatal, ops), c.result);
      auto logs = sandbox::SyslogSince(mark);
      EXPECT_EQ(fatal, c.fatal);
      EXPECT_EQ(g_fake.mounts, c.mounts);
      EXPECT_EQ(g_fake.umounts, c.umounts);
      EXPECT_FALSE(g_fake.mounted) << "left mounted";
      EXPECT_EQ(g_fake.mountWhileMounted, 0);
      EXPECT_EQ(g_fake.umountWhileUnmounted, 0);
      EXPECT_EQ(g_fake.verifyWhileUnmounted, 0);
      // lastVerifyFlags keeps its reset value when no verification ran, so it is compared only
      // when the loop verified at least once.
      if (g_fake.verifies > 0) {
        EXPECT_EQ(g_fake.lastVerifyFlags, c.flags);
      }
      EXPECT_EQ(CountSyslog(logs, LOG_ERR, "failed to verify images, retry"), c.verifyFailedLines);
      EXPECT_EQ(CountSyslog(logs, LOG_ERR, "Failed to mount factory partition"),
                c.mountFailedLines);
      EXPECT_EQ(CountSyslog(logs, LOG_INFO, "failed to update factory partition, retry"),
                c.retryInfoLines);
      // The attempts are numbered 0 to 4 in the retry lines.
      for (int i = 0; i < c.verifyFailedLines; ++i)
        EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR,
                                       "failed to verify images, retry " + std::to_string(i)));
      // Retry numbers run from 0, so a case with five retry lines must show 0 through 4.
      for (int i = 0; i < c.retryInfoLines; ++i)
        EXPECT_TRUE(sandbox::HasSyslog(
            logs, LOG_INFO, "failed to update factory partition, retry " + std::to_string(i)));
    }
  });
}

// A null fatal pointer is refused with 21 before any mount, and the log carries the source
// location and "Error parameter".
TEST(FactoryLoop, NullFatalIsRefused) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    const FactoryUpdateOps ops = {FakeFlags, FakeMount, FakeUmount, FakeVerify};
    g_fake = FakeSteps{};
    g_fake.flags = 2;
    EXPECT_EQ(UPDTUpdateFactoryPartitionWith(nullptr, ops), 21);
    EXPECT_EQ(g_fake.mounts, 0);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::Syslog(), LOG_ERR, "updater.c:"));
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::Syslog(), LOG_ERR, "Error parameter"));
  });
}

// In this build no model has factory flags: the step ends at once with 0,
// mounts nothing and names the model.
TEST(FactoryLoop, NoModelNeedsAFactoryUpdate) {
  // The hardware version carries a "-j1" suffix that the expected log line leaves out of the model
  // name.
  sandbox::Appliance a;
  a.HwVersion("VK-1821+-j1");
  a.AddPartition({"/dev/varkboot1", 4 << 20, {}});
  sandbox::Run(a, [] {
    int fatal = 7;
    EXPECT_EQ(UPDTUpdateFactoryPartition(&fatal), 0);
    EXPECT_EQ(fatal, 0);
    auto logs = sandbox::Syslog();
    EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, "This model VK-1821+ needs no factory upgrade"));
    // The boot lock semaphore reads -1 here, while tests that take the lock and give it back read
    // 1.
    EXPECT_EQ(BootSemValue(), -1) << "the boot lock was taken";
    EXPECT_FALSE(IsMounted("/tmp/bootmnt"));
  });
}

// ---------------------------------------------------------------------------
// The loop over the real factory partition, with flags forced
// ---------------------------------------------------------------------------

int ForcedFlags2() { return 2; }
// Flags 3 select both the root and boot/grub checksum files, as the verification cases below show.
int ForcedFlags3() { return 3; }
// Wraps the real mount and unmount in the plain signatures that FactoryUpdateOps takes.
int RealMount() { return VARKBoot1Mount(); }
int RealUmount() { return VARKBoot1Umount(); }

TEST(FactoryPartition, FailingVerificationMountsAndUnmountsFiveTimes) {
  sandbox::Appliance a;
  // A factory partition without "checksum.vark": every verification fails.
  a.AddPartition({"/dev/varkboot1", 4 << 20, {{"zImage", "kernel"}}});
  sandbox::Run(a, [] {
    const FactoryUpdateOps ops = {ForcedFlags2, RealMount, RealUmount, VARKFactoryVerifyPatch};
    gGroupUpdate = 0;
    int fatal = 7;
    // Five attempts each mount, fail verification and unmount, so each message appears five times
    // and the result is 21.
    EXPECT_EQ(UPDTUpdateFactoryPartitionWith(&fatal, ops), 21);
    EXPECT_EQ(fatal, 0);
    auto logs = sandbox::Syslog();
    EXPECT_EQ(CountSyslog(logs, LOG_ERR, "VARKFactoryVerifyPatch("), 5);
    EXPECT_EQ(CountSyslog(logs, LOG_ERR, "fail to verify checksum."), 5);
    EXPECT_EQ(CountSyslog(logs, LOG_ERR, "failed to verify images, retry"), 5);
    EXPECT_FALSE(IsMounted("/tmp/bootmnt"));
    // After five takes and five releases the semaphore is back at 1.
    EXPECT_EQ(BootSemValue(), 1) << "lock not released as often as taken";
    // The install flag file reads "0" once the loop ends.
    EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/vark_install_flag").value_or("?"), "0");
  });
}

TEST(FactoryPartition, GroupUpdateStopsAfterTheFirstFailure) {
  sandbox::Appliance a;
  a.AddPartition({"/dev/varkboot1", 4 << 20, {{"zImage", "kernel"}}});
  sandbox::Run(a, [] {
    const FactoryUpdateOps ops = {ForcedFlags2, RealMount, RealUmount, VARKFactoryVerifyPatch};
    gGroupUpdate = 1;
    // Starts at 0 so the check below sees the loop set it to 1 after the first failure.
    int fatal = 0;
    EXPECT_EQ(UPDTUpdateFactoryPartitionWith(&fatal, ops), 21);
    EXPECT_EQ(fatal, 1);
    auto logs = sandbox::Syslog();
    EXPECT_EQ(CountSyslog(logs, LOG_ERR, "failed to verify images, retry"), 1);
    EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, "failed to verify images, retry 0"));
    EXPECT_FALSE(IsMounted("/tmp/bootmnt"));
    EXPECT_EQ(BootSemValue(), 1);
  });
}

// A factory partition that cannot be mounted: five failed attempts, nothing
// unmounted, the boot lock given back each time.
TEST(FactoryPartition, UnmountablePartitionIsNeverUnmounted) {
  sandbox::Appliance a;
  // The fourth field, false, makes the partition fail to mount.
  a.AddPartition({"/dev/varkboot1", 4 << 20, {}, false});
  sandbox::Run(a, [] {
    const FactoryUpdateOps ops = {ForcedFlags2, RealMount, RealUmount, VARKFactoryVerifyPatch};
    gGroupUpdate = 1;  // mount failures are not fatal even in a group update
    int fatal = 7;
    EXPECT_EQ(UPDTUpdateFactoryPartitionWith(&fatal, ops), 21);
    EXPECT_EQ(fatal, 0);
    auto logs = sandbox::Syslog();
    EXPECT_EQ(CountSyslog(logs, LOG_ERR, "Failed to mount factory partition"), 5);
    EXPECT_EQ(CountSyslog(logs, LOG_ERR, "VARKFactoryVerifyPatch("), 0);
    EXPECT_FALSE(IsMounted("/tmp/bootmnt"));
    EXPECT_EQ(BootSemValue(), 1) << "lock not released after a failed mount";
    EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/vark_install_flag").value_or("?"), "0");
  });
}

TEST(FactoryPartition, VerifiedPartitionPassesAtTheFirstAttempt) {
  sandbox::Appliance a;
  a.AddPartition({"/dev/varkboot1",
                  4 << 20,
                  {{"zImage", std::string(5000, 'k')},
                   {"rd.gz", "ramdisk"},
                   {"boot/grub/grub.conf", "default 0\n"}}});
  sandbox::Run(a, [] {
    {
      // This scope ends the test's own mount before the step under test mounts the partition
      // itself at /tmp/bootmnt.
      sandbox::PartitionMount m("/dev/varkboot1", false);
      ASSERT_TRUE(m.ok()) << m.error();
      ASSERT_TRUE(
          sandbox::WriteFile(m / "checksum.vark", ChecksumFile(m.dir(), {"zImage", "rd.gz"})));
      ASSERT_TRUE(sandbox::WriteFile(m / "boot/grub/checksum.vark",
                                     ChecksumFile(m.dir() + "/boot/grub", {"grub.conf"})));
    }
    // Flags 3 make the verification check both checksum files written above.
    const FactoryUpdateOps ops = {ForcedFlags3, RealMount, RealUmount, VARKFactoryVerifyPatch};
    gGroupUpdate = 0;
    int fatal = 7;
    EXPECT_EQ(UPDTUpdateFactoryPartitionWith(&fatal, ops), 0);
    EXPECT_EQ(fatal, 0);
    auto logs = sandbox::Syslog();
    EXPECT_EQ(CountSyslog(logs, LOG_ERR, "failed to verify images"), 0);
    EXPECT_FALSE(IsMounted("/tmp/bootmnt"));
    EXPECT_EQ(BootSemValue(), 1);
  });
}

// ---------------------------------------------------------------------------
// What the verification looks at
// ---------------------------------------------------------------------------

struct VerifyCase {
  const char *label;
  int flags;
  bool rootValid;
  bool grubValid;
  int result;
};

TEST(FactoryVerify, FlagsChooseTheDirectories) {
  static const VerifyCase kCases[] = {
      {"flags 0 are refused", 0, true, true, -1},
      {"flags 1: only boot/grub/, root broken", 1, false, true, 0},
      {"flags 1: boot/grub/ broken", 1, true, false, -1},
      {"flags 2: only the root, boot/grub/ broken", 2, true, false, 0},
      {"flags 2: root broken", 2, false, true, -1},
      {"flags 3: both valid", 3, true, true, 0},
      {"flags 3: root broken", 3, false, true, -1},
      {"flags 3: boot/grub/ broken", 3, true, false, -1},
      {"flags 4: only the root", 4, true, false, 0},
  };
  sandbox::Appliance a;
  // The files are placed straight under /tmp/bootmnt, where the verification reads them; no
  // partition is mounted because VARKFactoryVerifyPatch is called directly.
  a.AddFile("/tmp/bootmnt/zImage", "kernel image");
  a.AddFile("/tmp/bootmnt/boot/grub/grub.conf", "default 0\n");
  sandbox::Run(a, [] {
    // Computed once, since the files never change; only the checksum files are rewritten for each
    // case.
    const std::string root = ChecksumFile("/tmp/bootmnt", {"zImage"});
    const std::string grub = ChecksumFile("/tmp/bootmnt/boot/grub", {"grub.conf"});
    for (const VerifyCase &c : kCases) {
      SCOPED_TRACE(c.label);
      // A broken directory has a checksum line that does not match.
      ASSERT_TRUE(sandbox::WriteFile("/tmp/bootmnt/checksum.vark",
                                     c.rootValid ? root : "1 12 zImage 13 0\n"));
      ASSERT_TRUE(sandbox::WriteFile("/tmp/bootmnt/boot/grub/checksum.vark",
                                     c.grubValid ? grub : "1 10 grub.conf 11 0\n"));
      size_t mark = sandbox::SyslogMark();
      // Only the directories selected by the flags count: with flags 1 a broken root still passes,
      // and with flags 2 a broken boot/grub still passes.
      EXPECT_EQ(VARKFactoryVerifyPatch(c.flags), c.result);
      auto logs = sandbox::SyslogSince(mark);
      // Flags 0 are refused with "invalid parameters." before any checksum is read, so that case
      // logs no checksum failure.
      if (c.flags == 0) {
        EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, "VARKFactoryVerifyPatch("));
        EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, "invalid parameters."));
      } else if (c.result != 0) {
        EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, "VARKFactoryVerifyPatch("));
        EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, "fail to verify checksum."));
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Mode -f end to end
// ---------------------------------------------------------------------------

TEST(ModeFactory, ModelWithoutFactoryFlags) {
  sandbox::Appliance a;
  a.HwVersion("VK-1821+-j1");
  a.AddDir(kPackageDir);
  a.AddPartition({"/dev/varkboot1", 4 << 20, {}});
  sandbox::Run(a, [] {
    // Runs the updater binary as a separate process; its exit status, syslog and progress writes
    // come back in r.
    sandbox::RunResult r = sandbox::RunUpdater({"-f", kPackageDir});
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_TRUE(
        sandbox::HasSyslog(r.syslog, LOG_ERR, "This model VK-1821+ needs no factory upgrade"))
        << r;
    // A model that needs no factory update writes no progress records.
    EXPECT_TRUE(r.progress_writes.empty()) << r;
    // The model check ends the mode before the boot lock is ever created.
    EXPECT_EQ(BootSemValue(), -1) << "the boot lock was taken";
  });
}

TEST(ModeFactory, UnreadableModelStillSucceeds) {
  sandbox::Appliance a;  // no vark_hw_version
  a.AddDir(kPackageDir);
  sandbox::Run(a, [] {
    // The mode still exits with 0 when the hardware version cannot be read; it only logs the
    // failure.
    sandbox::RunResult r = sandbox::RunUpdater({"-f", kPackageDir});
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_TRUE(sandbox::HasSyslog(r.syslog, LOG_ERR, "Failed to get HW version")) << r;
  });
}

TEST(ModeFactory, MissingDirectory) {
  sandbox::Appliance a;
  a.HwVersion("VK-1821+");
  sandbox::Run(a, [] {
    sandbox::RunResult r = sandbox::RunUpdater({"-f", "/volume1/missing"});
    // The chdir into the package directory comes before the model check, so a missing directory
    // exits with 3 and never logs "needs no factory upgrade".
    EXPECT_EQ(r.exit_status, 3) << r;
    EXPECT_TRUE(sandbox::HasSyslog(r.syslog, LOG_ERR,
                                   "fail to chdir, errno = 2, No such file or directory"))
        << r;
    EXPECT_FALSE(sandbox::HasSyslog(r.syslog, LOG_ERR, "needs no factory upgrade")) << r;
  });
}

// -f acts as soon as it is read, with its own argument: the options after
// it are never read, so "-z" is no invalid option here.
TEST(ModeFactory, ActsWhenRead) {
  sandbox::Appliance a;
  a.HwVersion("VK-1821+-j1");
  a.AddDir("/volume3/upd");
  sandbox::Run(a, [] {
    // The -g and -v /volume2 options before -f are parsed, then -f runs with /volume3/upd, and
    // "-z" after it is never read.
    sandbox::RunResult r =
        sandbox::RunUpdater({"-g", "-v", "/volume2", "-f", "/volume3/upd", "-z"});
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_TRUE(sandbox::HasSyslog(r.syslog, LOG_ERR, "needs no factory upgrade")) << r;
    EXPECT_FALSE(sandbox::HasSyslog(r.syslog, LOG_ERR, "invalid option")) << r;
    EXPECT_TRUE(r.progress_writes.empty()) << r;
  });
}

}  // namespace
