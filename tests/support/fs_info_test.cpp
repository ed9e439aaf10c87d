// Mounted file systems: records per mount point, the type table, read-only
// state, the mount-point listing and free space, against real mounts of the
// sandbox appliance (tmpfs, ext2 and ext4 loop volumes, overlay) and, for
// type names that cannot be mounted here, a fake mount table bound over the
// body's own /proc/self/mounts.
#include "support/fs_info.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/list.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/log_match.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

QUELB_LIST *ListOf(const std::vector<std::string> &items) {
  QUELB_LIST *list = QUELBListAlloc(1024);
  EXPECT_NE(list, nullptr);
  for (const auto &item : items) EXPECT_GE(QUELBListPush(&list, item.c_str()), 0);
  return list;
}

std::vector<std::string> Items(const QUELB_LIST *list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->nItem; ++i) out.push_back(QUELBListGet(list, i));
  return out;
}

void MakeDir(const std::string &path) {
  ASSERT_TRUE(sandbox::WriteFile(path + "/.keep", "")) << path;
}

// An overlay (a type outside the table) on dir, its layers under /tmp.
void MountOverlay(const std::string &dir, const std::string &layers) {
  for (const char *d : {"/lower", "/upper", "/work"}) MakeDir(layers + d);
  MakeDir(dir);
  const std::string opts =
      "lowerdir=" + layers + "/lower,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
  ASSERT_EQ(mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()), 0) << strerror(errno);
}

// Binds a mount table of the test's own making over this process's
// /proc/self/mounts (what "/proc/mounts" resolves to for this process).
class FakeMountTable {
 public:
  explicit FakeMountTable(const std::string &text) {
    EXPECT_TRUE(sandbox::WriteFile("/run/fake_mounts", text));
    ok_ = mount("/run/fake_mounts", "/proc/self/mounts", nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(ok_) << strerror(errno);
  }
  ~FakeMountTable() {
    if (ok_) umount2("/proc/self/mounts", MNT_DETACH);
  }

 private:
  bool ok_ = false;
};

void ExpectMatchesStatfs(const FS_INFO *info) {
  struct statfs st;
  ASSERT_EQ(statfs(info->mountPoint, &st), 0);
  EXPECT_EQ(info->totalBytes, uint64_t(st.f_blocks) * st.f_bsize);
  EXPECT_EQ(info->availBytes, uint64_t(st.f_bavail) * st.f_bsize);
  EXPECT_EQ(info->freeInodes, uint64_t(st.f_ffree));
  EXPECT_EQ(info->totalInodes, uint64_t(st.f_files));
}

TEST(FSInfo, RealMountsOnePassInListOrder) {
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 64 * kMiB})
      .AddVolume({"/volume2", 32 * kMiB, sandbox::FsType::kExt4})
      .AddVolume({"/volume3", 16 * kMiB, sandbox::FsType::kExt2, false, "/dev/vg3"})
      .AddVolume({"/volumeUSB1/usbshare1", 8 * kMiB, sandbox::FsType::kTmpfs, true, "usbdev"});
  sandbox::Run(a, [] {
    MountOverlay("/mnt/ov", "/tmp/ov");
    // Slots follow the list, whatever the mount-table order; items that are
    // no mount point of a known type stay NULL and are not counted.
    QUELB_LIST *list = ListOf({"/volume3", "/volume1", "/proc", "/mnt/ov", "/volume2", "/volume1/",
                               "/notmounted", "/volumeUSB1/usbshare1"});
    FS_INFO **slots = nullptr;
    ASSERT_EQ(FSInfoGetAll(list, &slots), 4);
    ASSERT_NE(slots, nullptr);
    struct {
      int slot;
      const char *mountPoint;
      const char *device;  // nullptr: a loop device, not checked by name
      int fsType;
      int state;
    } expected[] = {
        {0, "/volume3", "/dev/vg3", FS_TYPE_EXT3, FS_STATE_RW},  // ext2 by magic
        {1, "/volume1", "tmpfs", FS_TYPE_EXT3, FS_STATE_RW},     // tmpfs magic
        {4, "/volume2", nullptr, FS_TYPE_EXT4, FS_STATE_RW},     // by name
        {7, "/volumeUSB1/usbshare1", "usbdev", FS_TYPE_EXT3, FS_STATE_RO},
    };
    for (const auto &e : expected) {
      SCOPED_TRACE(e.mountPoint);
      const FS_INFO *info = slots[e.slot];
      ASSERT_NE(info, nullptr);
      EXPECT_STREQ(info->mountPoint, e.mountPoint);
      if (e.device) {
        EXPECT_STREQ(info->device, e.device);
      }
      EXPECT_EQ(info->fsType, e.fsType);
      EXPECT_EQ(info->state, e.state);
      ExpectMatchesStatfs(info);
    }
    EXPECT_EQ(strncmp(slots[4]->device, "/dev/loop", 9), 0) << slots[4]->device;
    EXPECT_EQ(slots[1]->totalBytes, 64 * kMiB);
    EXPECT_EQ(slots[1]->availBytes, 64 * kMiB);
    for (int empty : {2, 3, 5, 6}) EXPECT_EQ(slots[empty], nullptr) << "slot " << empty;
    for (int i = 0; i < list->nItem; ++i) FSInfoFree(slots[i]);
    free(slots);
    QUELBListFree(list);

    // One path at a time.
    FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
    EXPECT_EQ(FSInfoGet("/proc", &info), 0);
    EXPECT_EQ(info, nullptr);
    info = reinterpret_cast<FS_INFO *>(0x1);
    EXPECT_EQ(FSInfoGet("/mnt/ov", &info), 0);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(FSInfoGet("/volume2", &info), 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->fsType, FS_TYPE_EXT4);
    FSInfoFree(info);
  });
}

TEST(FSInfo, PathMountedTwiceGivesOneCompleteRecord) {
  sandbox::Appliance a;
  a.AddVolume({"/volume5", 16 * kMiB, sandbox::FsType::kExt4})
      .AddVolume({"/volume6", 8 * kMiB, sandbox::FsType::kTmpfs, false, "first"});
  sandbox::Run(a, [] {
    // Two complete entries for one item: the later one stands, and the count
    // never exceeds the one slot.
    ASSERT_EQ(mount("second", "/volume6", "tmpfs", 0, "size=4m"), 0) << strerror(errno);
    QUELB_LIST *list = ListOf({"/volume6"});
    FS_INFO **slots = nullptr;
    EXPECT_EQ(FSInfoGetAll(list, &slots), 1);
    ASSERT_NE(slots, nullptr);
    ASSERT_NE(slots[0], nullptr);
    EXPECT_STREQ(slots[0]->device, "second");
    EXPECT_EQ(slots[0]->totalBytes, 4 * kMiB);
    FSInfoFree(slots[0]);
    free(slots);
    QUELBListFree(list);

    // An ext4 volume (typed by name) with an overlay (outside the table) on
    // top: the later entry gives no record, so the ext4 one stays; a count of
    // one always comes with a record to read.
    MountOverlay("/volume5", "/tmp/ov5");
    FS_INFO *info = nullptr;
    ASSERT_EQ(FSInfoGet("/volume5", &info), 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->fsType, FS_TYPE_EXT4);
    EXPECT_EQ(strncmp(info->device, "/dev/loop", 9), 0) << info->device;
    FSInfoFree(info);
  });
}

TEST(FSInfo, TypeNamesDecideBeforeMagicAndOptionsGiveState) {
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 8 * kMiB}).AddVolume({"/volume2", 8 * kMiB});
  sandbox::Run(a, [] {
    for (const char *d :
         {"/vol/glu", "/vol/gvfs", "/vol/mir", "/vol/nb", "/vol/e4", "/vol/c", "/vol/au"})
      MakeDir(d);
    // /volume1 and /volume2 are tmpfs (magic known); the /vol directories
    // lie on the sandbox's overlay root (magic unknown).
    FakeMountTable table(
        "ntfsdev /volume1 fuse.ntfs rw 0 0\n"
        "ext3dev /volume2 ext3 rw,relatime 0 0\n"
        "aufsdev /vol/au aufs rw 0 0\n"
        "gl /vol/glu fuse.glusterfs rw 0 0\n"
        "gv /vol/gvfs fuse.gvfsd-fuse rw 0 0\n"
        "mv /vol/mir fuse.varkmirvfs rw 0 0\n"
        "nb /vol/nb fuseblk.ntfs ro,relatime 0 0\n"
        "e4 /vol/e4 ext4 rw,errors=remount-ro 0 0\n"
        "cr /vol/c ext4 rw,nodev,corrupt 0 0\n");
    const std::vector<std::string> paths = {"/volume1", "/volume2",  "/vol/au",
                                            "/vol/glu", "/vol/gvfs", "/vol/mir",
                                            "/vol/nb",  "/vol/e4",   "/vol/c"};
    QUELB_LIST *list = ListOf(paths);
    FS_INFO **slots = nullptr;
    ASSERT_EQ(FSInfoGetAll(list, &slots), 8);
    struct {
      const char *device;  // nullptr: no record
      int fsType;
      int state;
    } expected[] = {
        {"ntfsdev", FS_TYPE_NTFS, FS_STATE_RW},
        {"ext3dev", FS_TYPE_EXT3, FS_STATE_RW},
        {nullptr, 0, 0},  // aufs is ignored
        {"gl", FS_TYPE_GLUSTERFS, FS_STATE_RW},
        {"gv", FS_TYPE_GVFS, FS_STATE_RW},
        {"mv", FS_TYPE_VARKMIRVFS, FS_STATE_RW},
        {"nb", FS_TYPE_NTFS, FS_STATE_RO},
        {"e4", FS_TYPE_EXT4, FS_STATE_RW},  // "rw" first, "ro" later
        {"cr", FS_TYPE_EXT4, FS_STATE_RO},  // corrupt anywhere
    };
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      if (!expected[i].device) {
        EXPECT_EQ(slots[i], nullptr);
        continue;
      }
      ASSERT_NE(slots[i], nullptr);
      EXPECT_STREQ(slots[i]->device, expected[i].device);
      EXPECT_EQ(slots[i]->fsType, expected[i].fsType);
      EXPECT_EQ(slots[i]->state, expected[i].state);
      FSInfoFree(slots[i]);
    }
    free(slots);
    QUELBListFree(list);

    EXPECT_STREQ(gszFSTypeNames[FS_TYPE_VARKMIRVFS], "fuse.varkmirvfs");
  });
}

TEST(FSInfo, StatfsFailureAndBadArguments) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    {
      FakeMountTable table("gone /vol/gone ext4 rw 0 0\n");
      const size_t mark = sandbox::SyslogMark();
      FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
      EXPECT_EQ(FSInfoGet("/vol/gone", &info), 0);
      EXPECT_EQ(info, nullptr);
      EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR, "fs_info_get.c:"));
      EXPECT_TRUE(
          sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR, " Failed to statfs /vol/gone"));
    }

    const size_t mark = sandbox::SyslogMark();
    FS_INFO **slots = reinterpret_cast<FS_INFO **>(0x1);
    EXPECT_EQ(FSInfoGetAll(nullptr, &slots), -1);
    EXPECT_EQ(slots, nullptr);
    QUELB_LIST *list = ListOf({"/"});
    EXPECT_EQ(FSInfoGetAll(list, nullptr), -1);
    QUELBListFree(list);
    FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
    EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
    EXPECT_EQ(info, reinterpret_cast<FS_INFO *>(0x1));
    EXPECT_EQ(FSInfoGet("/", nullptr), -1);
    FSInfoFree(nullptr);
    auto logs = sandbox::SyslogSince(mark);
    EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, " null input found in FSInfoGetAll()"));
    EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, " bad parameter"));
  });
}

TEST(FSInfo, UnreadableMountTable) {
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 8 * kMiB});
  sandbox::Run(a, [] {
    // In a child with a mount namespace of its own, an empty file system
    // over /proc takes "/proc/mounts" away.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)
        _exit(100);
      int bad = 0;
      QUELB_LIST *list = QUELBListAlloc(1024);
      if (!list || QUELBListPush(&list, "/volume1") < 0) _exit(101);
      FS_INFO **slots = reinterpret_cast<FS_INFO **>(0x1);
      if (FSInfoGetAll(list, &slots) != -1) bad |= 1;
      if (slots != nullptr) bad |= 2;
      FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
      if (FSInfoGet("/volume1", &info) != -1) bad |= 4;
      if (info != reinterpret_cast<FS_INFO *>(0x1)) bad |= 8;
      if (VARKFSPathEnum(nullptr, &list) != -1) bad |= 16;
      if (list->nItem != 1) bad |= 32;
      _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks, as bits";
    const std::string open = ":# Failed to open /proc/mounts, errno=No such file or directory";
    EXPECT_EQ(logmatch::CountLogs(LOG_ERR, "fs_info_get.c" + open), 2) << logmatch::AllLogs();
    EXPECT_EQ(logmatch::CountLogs(LOG_ERR, "fs_info_get.c:# FSInfoGetAll(): rgpFSInfo is NULL"), 1)
        << logmatch::AllLogs();
    EXPECT_EQ(logmatch::CountLogs(LOG_DEBUG, "fs_path_enum.c" + open), 1) << logmatch::AllLogs();
  });
}

TEST(FSInfo, PathEnumFilters) {
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 8 * kMiB})
      .AddVolume({"/volume2", 8 * kMiB, sandbox::FsType::kTmpfs, true})
      .AddVolume({"/volumeUSB1/usbshare1", 8 * kMiB});
  sandbox::Run(a, [] {
    using V = std::vector<std::string>;
    struct {
      const char *label;
      bool hasFilter;
      FS_PATH_FILTER filter;
      V expected;
    } cases[] = {
        {"read-write volumes", true, {"/volume", 1}, {"/volume1", "/volumeUSB1/usbshare1"}},
        {"every volume", true, {"/volume", 0}, {"/volume1", "/volume2", "/volumeUSB1/usbshare1"}},
        {"read-only volumes", true, {"/volume", 2}, {"/volume2"}},
        {"both bits", true, {"/volume", 3}, {"/volume1", "/volume2", "/volumeUSB1/usbshare1"}},
        {"USB prefix", true, {"/volumeUSB", 0}, {"/volumeUSB1/usbshare1"}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      QUELB_LIST *list = QUELBListAlloc(1024);
      ASSERT_EQ(VARKFSPathEnum(&c.filter, &list), 0);
      EXPECT_EQ(Items(list), c.expected);
      QUELBListFree(list);
    }

    // No filter: every entry of the table, in its order; the caller's items
    // stay in front.
    QUELB_LIST *list = ListOf({"kept"});
    ASSERT_EQ(VARKFSPathEnum(nullptr, &list), 0);
    V all = Items(list);
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[0], "kept");
    EXPECT_NE(std::find(all.begin(), all.end(), "/proc"), all.end());
    QUELBListFree(list);

    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(VARKFSPathEnum(nullptr, nullptr), -1);
    QUELB_LIST *none = nullptr;
    EXPECT_EQ(VARKFSPathEnum(nullptr, &none), -1);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_DEBUG, " bad parameter"));
  });
}

TEST(FSInfo, PathEnumReportsAMountPointItCouldNotAppend) {
  // A caller that counts the listed volumes must not take a short list for
  // the whole table.
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 8 * kMiB});
  sandbox::Run(a, [] {
    QUELB_LIST *list = ListOf({"kept"});
    // A list that cannot grow any more: its next growth would pass INT_MAX.
    const int cbAlloc = list->cbAlloc, cbFree = list->cbFree;
    list->cbAlloc = INT_MAX / 2 + 1;
    list->cbFree = 0;
    const FS_PATH_FILTER volumes = {"/volume", 1};
    EXPECT_EQ(VARKFSPathEnum(&volumes, &list), -1);
    EXPECT_EQ(QUELBErrGet(), QUELB_ERR_OUT_OF_MEMORY);
    list->cbAlloc = cbAlloc;
    list->cbFree = cbFree;
    EXPECT_EQ(Items(list), std::vector<std::string>{"kept"});
    QUELBListFree(list);
  });
}

TEST(FSInfo, PathEnumKeepsTableOrderAndSkipsAufs) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    FakeMountTable table(
        "a /volume2 ext4 rw 0 0\n"
        "b /volume1 ext4 ro 0 0\n"
        "c /volumeA aufs rw 0 0\n"
        "d /volume2 ext4 rw 0 0\n"
        "e /volume3 ext4 rootflags 0 0\n");
    QUELB_LIST *list = QUELBListAlloc(512);
    FS_PATH_FILTER all = {nullptr, 0};
    ASSERT_EQ(VARKFSPathEnum(&all, &list), 0);
    EXPECT_EQ(Items(list),
              (std::vector<std::string>{"/volume2", "/volume1", "/volume2", "/volume3"}));
    QUELBListReset(list);
    FS_PATH_FILTER ro = {nullptr, 2};
    ASSERT_EQ(VARKFSPathEnum(&ro, &list), 0);
    // Options are tested by their first two letters only.
    EXPECT_EQ(Items(list), (std::vector<std::string>{"/volume1", "/volume3"}));
    QUELBListFree(list);
  });
}

TEST(FSInfo, AvailSize) {
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 64 * kMiB}).AddFile("/volume1/f", std::string(5000, 'x'));
  sandbox::Run(a, [] {
    EXPECT_EQ(VARKFSGetFSAvailSize("/volume1"), 64 * kMiB - 8192);
    EXPECT_EQ(VARKFSGetFSAvailSize("/volume1/f"), 64 * kMiB - 8192);
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(VARKFSGetFSAvailSize("/volume1/missing"), 0u);
    EXPECT_TRUE(sandbox::SyslogSince(mark).empty());
    EXPECT_EQ(VARKFSGetFSAvailSize(nullptr), 0u);
    auto logs = sandbox::SyslogSince(mark);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(logs[0].text.rfind("fs_get_fs_avail_size.c(", 0), 0u) << logs[0].text;
    EXPECT_NE(logs[0].text.find(")bad parameter"), std::string::npos) << logs[0].text;
  });
}

}  // namespace
