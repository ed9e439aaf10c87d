// The update package's extra files: the patch files that the system-migration
// backup carries over, listed inside the sandbox appliance.
#include "support/system_file.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/seccomp_fault.h"

namespace {

using Names = char[][SYSTEM_PATCH_NAME_SIZE];
using V = std::vector<std::string>;

// The regular files of dir among `wanted`, in the order readdir gives them.
V InDirectoryOrder(const std::string &dir, const std::set<std::string> &wanted) {
  // Collects the matches as readdir returns them, so tests can compare the function's list against
  // that order without sorting. A directory that cannot be opened fails the calling test but still
  // returns an empty list.
  V out;
  DIR *d = opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir;
  if (!d) return out;
  while (struct dirent *e = readdir(d))
    if (wanted.count(e->d_name)) out.push_back(e->d_name);
  closedir(d);
  return out;
}

// Copies the first count slots as C strings, so a slot without its terminator within the slot
// would run into the next one.
V Listed(char (*names)[SYSTEM_PATCH_NAME_SIZE], int count) {
  V out;
  for (int i = 0; i < count; ++i) out.push_back(names[i]);
  return out;
}

// Adds files named stem0 to stem(n-1), each holding "x", so a test can fill a directory to an
// exact count.
void AddFiles(sandbox::Appliance &a, const std::string &dir, int n, const std::string &stem) {
  for (int i = 0; i < n; ++i) a.AddFile(dir + "/" + stem + std::to_string(i), "x");
}

TEST(SystemPatchFiles, StandardNamesLinksAndDirectoriesLeftOut) {
  sandbox::Appliance a;
  for (const char *standard : {"hda1.tgz", "indexdb.txz", "varkhdpack_img.txz", "checksum.vark",
                               "Varkesol.sig", "RedBoot.msys"})
    a.AddFile(std::string("/upd/") + standard, "std");
  // These differ from the standard names only by case or suffix, so they must be listed. The
  // directory, the symlink and the fifo are not regular files and must be skipped.
  a.AddFile("/upd/zImage", "k")
      .AddFile("/upd/HDA1.TGZ", "not the standard name")
      .AddFile("/upd/hda1.tgz.bak", "b")
      .AddDir("/upd/subdir")
      .AddSymlink("/upd/link", "/upd/zImage")
      .AddFifo("/upd/fifo");
  sandbox::Run(a, [] {
    char names[32][SYSTEM_PATCH_NAME_SIZE] = {};
    int count = -1;
    // sizeof names gives the room of 32 slots, more than enough, so only the filtering decides the
    // result.
    ASSERT_EQ(VARKSystemPatchFileGet("/upd", names, sizeof names, &count), 0);
    // The expected list follows readdir order, so the function must keep directory order and not
    // sort the names.
    EXPECT_EQ(Listed(names, count),
              InDirectoryOrder("/upd", {"zImage", "HDA1.TGZ", "hda1.tgz.bak"}));
    EXPECT_EQ(count, 3);

    // The updater's call: the current directory.
    ASSERT_EQ(chdir("/upd/subdir"), 0);
    count = -1;
    // After the chdir, "." is the empty subdir, so the call succeeds with a count of 0.
    EXPECT_EQ(VARKSystemPatchFileGet(".", names, sizeof names, &count), 0);
    EXPECT_EQ(count, 0);
  });
}

TEST(SystemPatchFiles, ThirtyTwoFitThirtyThreeDoNot) {
  sandbox::Appliance a;
  AddFiles(a, "/upd32", 32, "patch");
  AddFiles(a, "/upd33", 33, "patch");
  a.AddFile("/upd33/hda1.tgz", "std");
  sandbox::Run(a, [] {
    // There is one more row than the 2048 bytes passed below cover, so names[32] shows whether
    // anything was written past the caller's size.
    char names[33][SYSTEM_PATCH_NAME_SIZE];
    int count = -1;
    ASSERT_EQ(VARKSystemPatchFileGet("/upd32", names, 2048, &count), 0);
    EXPECT_EQ(count, 32);

    memset(names, 0, sizeof names);
    const size_t mark = sandbox::SyslogMark();
    // On running out of room the count still reports the 32 names stored. hda1.tgz has a standard
    // name and takes no slot, so only the patch files compete for the 32 slots.
    EXPECT_EQ(VARKSystemPatchFileGet("/upd33", names, 2048, &count), -7);
    EXPECT_EQ(count, 32);
    EXPECT_EQ(names[32][0], 0) << "written past the caller's 2048 bytes";
    std::set<std::string> all;
    for (int i = 0; i < 33; ++i) all.insert("patch" + std::to_string(i));
    V order = InDirectoryOrder("/upd33", all);
    // The 33rd patch file in directory order is the one that found no slot.
    order.pop_back();
    EXPECT_EQ(Listed(names, count), order);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR,
                                   "lib/system/system_patch_file_get.c:"));
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR,
                                   " not enough space for rgszPathInfo[][]"));

    // Partial slots do not count: 100 bytes hold one name.
    EXPECT_EQ(VARKSystemPatchFileGet("/upd32", names, 100, &count), -7);
    EXPECT_EQ(count, 1);
  });
}

TEST(SystemPatchFiles, NameTooLongForItsSlotIsRefusedWhole) {
  const std::string name63(63, 'n');
  const std::string name64 = std::string(64, 'm');
  sandbox::Appliance a;
  a.AddFile("/upd63/" + name63, "x").AddFile("/upd64/" + name64, "x");
  sandbox::Run(a, [name63] {
    char names[4][SYSTEM_PATCH_NAME_SIZE];
    // The 0x5a fill shows afterwards whether a slot was touched at all.
    memset(names, 0x5a, sizeof names);
    int count = -1;
    ASSERT_EQ(VARKSystemPatchFileGet("/upd63", names, sizeof names, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(names[0], name63);

    memset(names, 0x5a, sizeof names);
    const size_t mark = sandbox::SyslogMark();
    // A 64-character name is refused with -7. No truncated copy is made and the count stays 0.
    EXPECT_EQ(VARKSystemPatchFileGet("/upd64", names, sizeof names, &count), -7);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(static_cast<unsigned char>(names[0][0]), 0x5a) << "a cut name was stored";
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR,
                                   " not enough space for rgszPathInfo[][]"));
  });
}

TEST(SystemPatchFiles, EntriesOfUnreportedTypeAreLookedAt) {
  // ext2 without the "filetype" feature reports DT_UNKNOWN for every entry.
  sandbox::Appliance a;
  // The partition is formatted below without the filetype feature, so readdir returns no type for
  // any entry.
  a.AddPartition({"/dev/patchdisk", 8 << 20, {}, false});
  sandbox::Run(a, [] {
    sandbox::RunResult mk = sandbox::Execute(
        {"/sbin/mke2fs", "-q", "-F", "-t", "ext2", "-O", "^filetype", "/dev/patchdisk"});
    ASSERT_EQ(mk.exit_status, 0) << mk;
    ASSERT_TRUE(sandbox::WriteFile("/mnt/pd/.mountpoint", ""));
    ASSERT_EQ(mount("/dev/patchdisk", "/mnt/pd", "ext2", 0, nullptr), 0) << strerror(errno);
    ASSERT_TRUE(sandbox::WriteFile("/mnt/pd/p1", "1"));
    ASSERT_TRUE(sandbox::WriteFile("/mnt/pd/p2", "2"));
    ASSERT_TRUE(sandbox::WriteFile("/mnt/pd/checksum.vark", "std"));
    ASSERT_EQ(mkdir("/mnt/pd/sub", 0755), 0);
    ASSERT_EQ(symlink("p1", "/mnt/pd/link"), 0);
    ASSERT_EQ(symlink("sub", "/mnt/pd/dirlink"), 0);

    DIR *d = opendir("/mnt/pd");
    ASSERT_NE(d, nullptr);
    // This checks the test's precondition. If the filesystem did report types, the case would not
    // exercise the function's own type lookup.
    while (struct dirent *e = readdir(d))
      EXPECT_EQ(e->d_type, DT_UNKNOWN) << e->d_name << ": the case needs unreported types";
    closedir(d);

    char names[32][SYSTEM_PATCH_NAME_SIZE] = {};
    int count = -1;
    EXPECT_EQ(VARKSystemPatchFileGet("/mnt/pd", names, sizeof names, &count), 0);
    // Only p1 and p2 qualify. checksum.vark is a standard name, sub is a directory, and link and
    // dirlink are symlinks, even though link points at a regular file.
    EXPECT_EQ(Listed(names, count), InDirectoryOrder("/mnt/pd", {"p1", "p2"}));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(umount("/mnt/pd"), 0) << strerror(errno);
  });
}

TEST(SystemPatchFiles, BadArgumentsAndMissingDirectory) {
  sandbox::Appliance a;
  a.AddFile("/upd/patch", "x");
  sandbox::Run(a, [] {
    char names[2][SYSTEM_PATCH_NAME_SIZE];
    memset(names, 0x5a, sizeof names);
    struct {
      const char *label;
      const char *dir;
      // These flags choose between passing a real pointer and passing null for names and count.
      bool names, count;
      int cb;
    } cases[] = {
        {"null directory", nullptr, true, true, 128},
        {"null names", "/upd", false, true, 128},
        {"null count", "/upd", true, false, 128},
        {"size 0", "/upd", true, true, 0},
        {"size -1", "/upd", true, true, -1},
        {"size -64", "/upd", true, true, -64},
        {"size INT_MIN", "/upd", true, true, -2147483647 - 1},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      int count = 77;
      const size_t mark = sandbox::SyslogMark();
      // Every case, including the non-positive sizes, returns -1 and logs the same "parameter
      // cannot be NULL" message, leaving count and names untouched.
      EXPECT_EQ(VARKSystemPatchFileGet(c.dir, c.names ? names : nullptr, c.cb,
                                       c.count ? &count : nullptr),
                -1);
      EXPECT_EQ(count, 77);
      EXPECT_EQ(static_cast<unsigned char>(names[0][0]), 0x5a);
      EXPECT_TRUE(
          sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR, " parameter cannot be NULL"));
    }

    int count = 77;
    const size_t mark = sandbox::SyslogMark();
    // A directory that cannot be opened returns -5 and leaves the count unchanged.
    EXPECT_EQ(VARKSystemPatchFileGet("/nonexistent", names, sizeof names, &count), -5);
    EXPECT_EQ(count, 77);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR,
                                   " failed to open /nonexistent directory"));
  });
}

// getdents64 fails with EIO in the calling thread from now on.
std::string FailDirectoryReads() {
  // A non-x86_64 caller is allowed through. For x86_64, getdents64 gets EIO and every other
  // syscall is allowed.
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getdents64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // An empty result means the filter is in place; otherwise the result is the failure text.
  if (fault::InstallFilter(code, sizeof code / sizeof code[0], 0) < 0)
    return std::string("seccomp: ") + strerror(errno);
  return "";
}

}  // namespace

// A directory that cannot be read to its end is a failure: a short list
// would leave patch files out of the migration backup without a word.
TEST(SystemPatchFiles, ReadErrorOfTheDirectoryIsAFailure) {
  sandbox::Appliance a;
  a.AddFile("/upd/patch", "x");
  sandbox::Run(a, [] {
    const size_t mark = sandbox::SyslogMark();
    // The filter cannot be removed once installed, so it goes into a child process. The parent's
    // own directory reads keep working.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!FailDirectoryReads().empty()) _exit(100);
      char names[4][SYSTEM_PATCH_NAME_SIZE];
      int count = -1;
      int rc = VARKSystemPatchFileGet("/upd", names, sizeof names, &count);
      // The exit code tells the parent the outcome: 0 when the call returned -5, 102 when it
      // returned 0 as if the directory had ended, and 101 for any other result.
      _exit(rc == -5 ? 0 : 101 + (rc == 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100: no filter, 102: the error read as the end";
    // The child's log record is checked in the parent from the mark taken before the fork.
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR,
                                   " failed to read /upd directory"));
  });
}
