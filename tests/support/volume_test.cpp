// The volume table reader, the volume records built from it with the
// file-system information of real mounts, the enumerations and the
// GlusterFS brick test, inside the sandbox appliance; the row filter and the
// list operations.
#include "support/volume.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/fs_info.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/log_match.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
// The table the library reads. Most tests write their own into the sandbox; the absent-table test
// leaves it out.
constexpr char kTab[] = "/run/varkstorage/volumetab";

// Mount paths in list order, following next to the end. A null list gives an empty vector.
std::vector<std::string> Paths(const VOL_INFO *list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.push_back(list->mountPath);
  return out;
}

// The same walk for table rows, by mount point.
std::vector<std::string> Paths(const VOL_TAB *tab) {
  std::vector<std::string> out;
  for (; tab; tab = tab->next) out.push_back(tab->mountPoint);
  return out;
}

// Takes the list and frees it.
std::vector<std::string> Take(VOL_INFO *list) {
  std::vector<std::string> out = Paths(list);
  VARKVolInfoListFree(list);
  return out;
}

// Accepts every row, so the reader's own parsing alone decides what is kept.
int AcceptAll(const VOL_TAB *, void *) { return VOL_TAB_ACCEPT; }

// A filter that answers `verdict` for the row numbered `at` (from 1) and
// VOL_TAB_ACCEPT otherwise, and notes the rows it saw.
struct Script {
  // Counts from 1 among the rows that reach the filter, not among lines of the file.
  int at;
  int verdict;
  std::vector<std::string> seen;
};
int Scripted(const VOL_TAB *row, void *pData) {
  auto *s = static_cast<Script *>(pData);
  s->seen.push_back(row->mountPoint);
  // Rows the reader skipped as malformed never reach the filter, so they take no number. In
  // kFixture, row 3 is the USB row and row 4 is the eSATA row.
  return static_cast<int>(s->seen.size()) == s->at ? s->verdict : VOL_TAB_ACCEPT;
}

// Every location and status word, rows out of order, a bad location, a
// seven-field row, an empty line and blank runs.
const char kFixture[] =
    "/dev/vg1/volume_3 /volume3 normal none loc-internal cnr-internal\n"
    " \t/dev/md2 \t\t /volume1   crashed\tbuilding  loc-eunit   cnr-eunit  \n"
    "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-cross\n"
    "\n"
    "/dev/sdx /volume7 normal none loc-cloud cnr-internal\n"
    "/dev/sdr1 /volumeSATA1/satashare normal idle loc-esata cnr-other\n"
    "/dev/vg1/volume_2 /volume2 normal none loc-internal cnr-internal extra\n"
    "/dev/vg1/volume_2 /volume2 Crashed Building loc-internal cnr-internal";

// Accepted rows come back in reverse file order, so the file's last row leads. Status and task
// words are matched with case: "crashed building" gives 2 and 2, while "Crashed Building" gives 1
// and 1, as "normal none" and "normal idle" do. Tabs and blank runs separate fields. The bad
// location, the seven-field row and the empty line are dropped.
TEST(VolumeTable, ReaderParsesEveryWordAndSkipsBadRows) {
  sandbox::Appliance a;
  a.AddFile(kTab, kFixture);
  sandbox::Run(a, [] {
    const size_t mark = sandbox::SyslogMark();
    QUELBErrSet(0, nullptr, 0);
    VOL_TAB *tab = nullptr;
    const VOL_TAB_FILTER all = {AcceptAll, nullptr};
    ASSERT_EQ(VARKVolumeTableEnum(&tab, &all), 0);
    struct Row {
      const char *device, *mountPoint;
      int status, task, location, container;
    } expected[] = {
        // the last accepted row first
        {"/dev/vg1/volume_2", "/volume2", 1, 1, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL},
        {"/dev/sdr1", "/volumeSATA1/satashare", 1, 1, VOL_LOC_ESATA, VOL_CNR_OTHER},
        {"/dev/sdq1", "/volumeUSB1/usbshare1", 1, 1, VOL_LOC_USB, VOL_CNR_CROSS},
        {"/dev/md2", "/volume1", 2, 2, VOL_LOC_EUNIT, VOL_CNR_EUNIT},
        {"/dev/vg1/volume_3", "/volume3", 1, 1, VOL_LOC_INTERNAL, VOL_CNR_INTERNAL},
    };
    const VOL_TAB *row = tab;
    for (const Row &e : expected) {
      SCOPED_TRACE(e.mountPoint);
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(row->device, e.device);
      EXPECT_STREQ(row->mountPoint, e.mountPoint);
      EXPECT_EQ(row->status, e.status);
      EXPECT_EQ(row->task, e.task);
      EXPECT_EQ(row->location, e.location);
      EXPECT_EQ(row->container, e.container);
      row = row->next;
    }
    EXPECT_EQ(row, nullptr);
    VolTabListFree(tab);

    // The call returned 0 but left QUELB_ERR_VOLTAB recorded from the dropped rows, so success is
    // told by the return value alone.
    EXPECT_EQ(QUELBErrGet(), QUELB_ERR_VOLTAB);
    EXPECT_STREQ(QUELBErrFileText(), "volume_table_enum.c");
    // Each dropped line is logged at LOG_DEBUG with its text, newline included, inside brackets.
    // The bad location also gets a line of its own.
    auto logs = sandbox::SyslogSince(mark);
    EXPECT_TRUE(
        sandbox::HasSyslog(logs, LOG_DEBUG, "Invalid location [loc-cloud] in volumetab column"));
    EXPECT_TRUE(sandbox::HasSyslog(
        logs, LOG_DEBUG,
        "Fail to parse volume table column from [/dev/sdx /volume7 normal none loc-cloud "
        "cnr-internal\n]"));
    EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_DEBUG, "Wrong volume table row format [\n]"));
    EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_DEBUG,
                                   "Wrong volume table row format [/dev/vg1/volume_2 /volume2 "
                                   "normal none loc-internal cnr-internal extra\n]"));
  });
}

// The verdict steers the read. VOL_TAB_ACCEPT_STOP keeps the row and reads no further.
// VOL_TAB_DROP skips the row and goes on. VOL_TAB_ABANDON fails the call with -1 and leaves *ppTab
// as it was. Any other value, 7 here, counts as acceptance.
TEST(VolumeTable, FilterResultsSteerTheReading) {
  sandbox::Appliance a;
  a.AddFile(kTab, kFixture);
  sandbox::Run(a, [] {
    // A pointer value used only to see whether *ppTab was written; the test never dereferences or
    // frees it.
    VOL_TAB *const untouched = reinterpret_cast<VOL_TAB *>(0x10);
    using V = std::vector<std::string>;
    const V fileOrder = {"/volume3", "/volume1", "/volumeUSB1/usbshare1", "/volumeSATA1/satashare",
                         "/volume2"};
    struct {
      const char *label;
      int at, verdict;
      int result;
      V rows;  // what *ppTab holds afterwards
      // How many leading rows of fileOrder the filter saw.
      size_t seen;
    } cases[] = {
        {"stop at the second row", 2, VOL_TAB_ACCEPT_STOP, 0, {"/volume1", "/volume3"}, 2},
        {"drop the third row",
         3,
         VOL_TAB_DROP,
         0,
         {"/volume2", "/volumeSATA1/satashare", "/volume1", "/volume3"},
         5},
        {"abandon at the third row", 3, VOL_TAB_ABANDON, -1, {}, 3},
        {"other values accept",
         1,
         7,
         0,
         {"/volume2", "/volumeSATA1/satashare", "/volumeUSB1/usbshare1", "/volume1", "/volume3"},
         5},
    };
    for (auto &c : cases) {
      SCOPED_TRACE(c.label);
      Script script{c.at, c.verdict, {}};
      const VOL_TAB_FILTER filter = {Scripted, &script};
      VOL_TAB *tab = untouched;
      ASSERT_EQ(VARKVolumeTableEnum(&tab, &filter), c.result);
      // The filter sees rows in file order even though the result list is reversed.
      EXPECT_EQ(script.seen, V(fileOrder.begin(), fileOrder.begin() + c.seen));
      if (c.result < 0) {
        EXPECT_EQ(tab, untouched);
        continue;
      }
      EXPECT_EQ(Paths(tab), c.rows);
      VolTabListFree(tab);
    }

    // Nothing accepted: success with an empty result.
    int none = 0;
    // With a mask of 0 the location filter keeps no row of this fixture. The call then succeeds
    // and writes a null list over the marker, unlike an absent table, which leaves *ppTab alone.
    const VOL_TAB_FILTER dropAll = {VolTabLocationFilter, &none};
    VOL_TAB *tab = untouched;
    EXPECT_EQ(VARKVolumeTableEnum(&tab, &dropAll), 0);
    EXPECT_EQ(tab, nullptr);

    // Bad arguments.
    const size_t mark = sandbox::SyslogMark();
    // A null ppTab, a null filter and a filter without a function each return -1 and leave the
    // caller's pointer unchanged. Only the first case's code is checked, and the log must hold an
    // error line naming volume_table_enum.c.
    const VOL_TAB_FILTER all = {AcceptAll, nullptr};
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(VARKVolumeTableEnum(nullptr, &all), -1);
    EXPECT_EQ(QUELBErrGet(), QUELB_ERR_BAD_ARG);
    tab = untouched;
    EXPECT_EQ(VARKVolumeTableEnum(&tab, nullptr), -1);
    EXPECT_EQ(tab, untouched);
    const VOL_TAB_FILTER noFunction = {nullptr, nullptr};
    EXPECT_EQ(VARKVolumeTableEnum(&tab, &noFunction), -1);
    EXPECT_EQ(tab, untouched);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR, "volume_table_enum.c:"));
  });
}

// With no table file, the reader returns 0 without touching *ppTab, and both enumerations return
// null. A directory at the table's path is handled the same way.
TEST(VolumeTable, AbsentTableLeavesTheCallerAlone) {
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 8 * kMiB}).AddDir("/run/varkstorage");
  sandbox::Run(a, [] {
    VOL_TAB *const untouched = reinterpret_cast<VOL_TAB *>(0x10);
    VOL_TAB *tab = untouched;
    const VOL_TAB_FILTER all = {AcceptAll, nullptr};
    EXPECT_EQ(VARKVolumeTableEnum(&tab, &all), 0);
    EXPECT_EQ(tab, untouched);
    EXPECT_EQ(VARKVolumeMountVolAllEnum(0, 3, 0), nullptr);
    EXPECT_EQ(VARKVolumeMountVolAllEnum(0, 0xF, 0), nullptr);

    // A directory in its place is no table either.
    ASSERT_EQ(mkdir(kTab, 0755), 0);
    EXPECT_EQ(VARKVolumeTableEnum(&tab, &all), 0);
    EXPECT_EQ(tab, untouched);
  });
}

// Internal volumes out of order, a read-only one, a crashed one, one that is
// not mounted, and external ones.
sandbox::Appliance MountedAppliance() {
  sandbox::Appliance a;
  // /volume4 has a row but no mount, and a device name longer than the record holds. /volume2 is
  // mounted read-only. /volume5 is mounted but its row says crashed. The USB and eSATA rows are
  // external parts.
  a.AddVolume({"/volume1", 32 * kMiB, sandbox::FsType::kExt4})
      .AddVolume({"/volume2", 16 * kMiB, sandbox::FsType::kTmpfs, true})
      .AddVolume({"/volume3", 8 * kMiB})
      .AddVolume({"/volume5", 8 * kMiB})
      .AddVolume({"/volumeUSB1/usbshare1", 8 * kMiB})
      .AddVolume({"/volumeUSB2/usbshare2", 4 * kMiB})
      .AddFile(kTab,
               "/dev/vg3 /volume3 normal none loc-internal cnr-internal\n"
               "/dev/vg1 /volume1 normal none loc-internal cnr-cross\n"
               "/dev/vg2 /volume2 normal none loc-eunit cnr-eunit\n"
               "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-other\n"
               "/dev/vg5 /volume5 crashed none loc-internal cnr-internal\n"
               "/dev/a-device-name-longer-than-31-bytes /volume4 normal none loc-internal "
               "cnr-internal\n"
               "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata cnr-other\n"
               "/dev/sdz1 /volumeUSB2/usbshare2 normal none loc-usb cnr-other\n");
  return a;
}

TEST(VolumeInfo, RecordsFromRealMounts) {
  sandbox::Run(MountedAppliance(), [] {
    // A nonzero code is set first, so reading 0 afterwards shows the call cleared the record on
    // success, with its own file name and line.
    QUELBErrSet(0x2A00, "other.c", 1);
    VOL_INFO *list = VARKVolumeMountVolInfoEnum(0, 0);
    EXPECT_EQ(QUELBErrGet(), 0);
    EXPECT_STREQ(QUELBErrFileText(), "volume_mount_vol_info_enum.c");
    EXPECT_GT(QUELBErrGetLine(), 0);

    struct {
      const char *path;
      int num, container, mounted, writable, fsType;
      const char *device;
    } expected[] = {
        {"/volume1", 1, VOL_CNR_CROSS, 1, 1, FS_TYPE_EXT4, "/dev/vg1"},
        {"/volume2", 2, VOL_CNR_EUNIT, 1, 0, FS_TYPE_EXT3, "/dev/vg2"},  // read-only
        {"/volume3", 3, VOL_CNR_INTERNAL, 1, 1, FS_TYPE_EXT3, "/dev/vg3"},
        {"/volume4", 4, VOL_CNR_INTERNAL, 0, 0, -1, "/dev/a-device-name-longer-than-"},
        {"/volume5", 5, VOL_CNR_INTERNAL, 1, 0, FS_TYPE_EXT3, "/dev/vg5"},  // crashed
    };
    const VOL_INFO *v = list;
    for (const auto &e : expected) {
      SCOPED_TRACE(e.path);
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v->mountPath, e.path);
      EXPECT_EQ(v->num, e.num);
      EXPECT_EQ(v->kind, VOL_KIND_INTERNAL);
      EXPECT_EQ(v->container, e.container);
      EXPECT_EQ(v->mounted, e.mounted);
      EXPECT_EQ(v->writable, e.writable);
      EXPECT_EQ(v->fsType, e.fsType);
      EXPECT_STREQ(v->device, e.device);
      if (e.mounted) {
        struct statfs st;
        ASSERT_EQ(statfs(e.path, &st), 0);
        // The test calls statfs itself, so the record's sizes must equal blocks times block size,
        // with available bytes taken from f_bavail.
        EXPECT_EQ(v->totalBytes, uint64_t(st.f_blocks) * st.f_bsize);
        EXPECT_EQ(v->availBytes, uint64_t(st.f_bavail) * st.f_bsize);
        EXPECT_GT(v->totalBytes, 0u);
      } else {
        EXPECT_EQ(v->totalBytes, 0u);
        EXPECT_EQ(v->availBytes, 0u);
      }
      v = v->next;
    }
    EXPECT_EQ(v, nullptr);
    VARKVolInfoListFree(list);

    // Built straight from the rows, the records keep the file order.
    int mask = 3;
    const VOL_TAB_FILTER internal = {VolTabLocationFilter, &mask};
    VOL_TAB *tab = nullptr;
    // The table list comes out in reverse file order. VolInfoListFromTable reverses it again
    // without sorting, so the records are in file order.
    ASSERT_EQ(VARKVolumeTableEnum(&tab, &internal), 0);
    EXPECT_EQ(Paths(tab), (std::vector<std::string>{"/volume4", "/volume5", "/volume2", "/volume1",
                                                    "/volume3"}));
    VOL_INFO *built = nullptr;
    ASSERT_EQ(VolInfoListFromTable(&built, tab, 0, 0), 0);
    EXPECT_EQ(Paths(built), (std::vector<std::string>{"/volume3", "/volume1", "/volume2",
                                                      "/volume5", "/volume4"}));
    // Appended behind what the caller's list holds.
    ASSERT_EQ(VolInfoListFromTable(&built, tab, 1, 0), 0);
    EXPECT_EQ(Paths(built).size(), 6u);
    EXPECT_EQ(Paths(built).back(), "/volume4");
    VARKVolInfoListFree(built);
    VolTabListFree(tab);

    QUELBErrSet(0, nullptr, 0);
    // The null check records QUELB_ERR_BAD_ARG under volume_internal_lib.c.
    EXPECT_EQ(VolInfoListFromTable(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(QUELBErrGet(), QUELB_ERR_BAD_ARG);
    EXPECT_STREQ(QUELBErrFileText(), "volume_internal_lib.c");
  });
}

TEST(VolumeInfo, EnumerationsByLocationMask) {
  sandbox::Run(MountedAppliance(), [] {
    using V = std::vector<std::string>;
    const V internal = {"/volume1", "/volume2", "/volume3", "/volume4", "/volume5"};
    struct {
      const char *label;
      int firstOnly, locMask;
      V expected;
    } cases[] = {
        {"internal and eunit", 0, 3, internal},
        {"mask 0 means internal", 0, 0, internal},
        {"eunit bit brings internal too", 0, 2, internal},
        {"USB only, file order", 0, 4, {"/volumeUSB1/usbshare1", "/volumeUSB2/usbshare2"}},
        {"eSATA only", 0, 8, {"/volumeSATA1/satashare"}},
        {"everything",
         0,
         0xF,
         {"/volume1", "/volume2", "/volume3", "/volume4", "/volume5", "/volumeUSB1/usbshare1",
          "/volumeSATA1/satashare", "/volumeUSB2/usbshare2"}},
        // firstOnly: the last eligible row of the file, per part
        {"first only, internal", 1, 3, {"/volume4"}},
        {"first only, everything", 1, 0xF, {"/volume4", "/volumeUSB2/usbshare2"}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(Take(VARKVolumeMountVolAllEnum(c.firstOnly, c.locMask, 0)), c.expected);
    }
    // The USB record carries VOL_KIND_USB, the number from /volumeUSB1 and the sizes of its own
    // mount: 8 MiB for the first record, 4 MiB for the second.
    VOL_INFO *usb = VARKVolumeMountVolAllEnum(0, 4, 0);
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->kind, VOL_KIND_USB);
    EXPECT_EQ(usb->num, 1);
    EXPECT_EQ(usb->mounted, 1);
    EXPECT_EQ(usb->totalBytes, 8 * kMiB);
    ASSERT_NE(usb->next, nullptr);
    EXPECT_EQ(usb->next->totalBytes, 4 * kMiB);
    VARKVolInfoListFree(usb);
  });
}

TEST(VolumeInfo, ExternalVolumesKeepFileOrder) {
  // Only the internal part is sorted; USB and eSATA records come in the
  // order of their rows, and with firstOnly each part gives its last
  // eligible row.
  sandbox::Appliance a;
  a.AddVolume({"/volume2", 8 * kMiB})
      .AddVolume({"/volume1", 8 * kMiB})
      .AddVolume({"/volumeUSB3/usbshare3", 8 * kMiB})
      .AddVolume({"/volumeUSB1/usbshare1", 8 * kMiB})
      .AddVolume({"/volumeSATA2/satashare", 8 * kMiB})
      .AddFile(kTab,
               "/dev/sdq3 /volumeUSB3/usbshare3 normal none loc-usb cnr-other\n"
               "/dev/vg2 /volume2 normal none loc-internal cnr-internal\n"
               "/dev/sdr2 /volumeSATA2/satashare normal none loc-esata cnr-other\n"
               "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-other\n"
               "/dev/vg1 /volume1 normal none loc-internal cnr-internal\n");
  // Internal rows appear in the file as 2 then 1. Sorting puts /volume1 first, and /volume1 is
  // also the last internal row, which firstOnly picks.
  sandbox::Run(a, [] {
    using V = std::vector<std::string>;
    struct {
      const char *label;
      int firstOnly, locMask;
      V expected;
    } cases[] = {
        {"USB", 0, 4, {"/volumeUSB3/usbshare3", "/volumeUSB1/usbshare1"}},
        {"USB and eSATA",
         0,
         0xC,
         {"/volumeUSB3/usbshare3", "/volumeSATA2/satashare", "/volumeUSB1/usbshare1"}},
        {"everything",
         0,
         0xF,
         {"/volume1", "/volume2", "/volumeUSB3/usbshare3", "/volumeSATA2/satashare",
          "/volumeUSB1/usbshare1"}},
        {"first only, USB and eSATA", 1, 0xC, {"/volumeUSB1/usbshare1"}},
        {"first only, everything", 1, 0xF, {"/volume1", "/volumeUSB1/usbshare1"}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(Take(VARKVolumeMountVolAllEnum(c.firstOnly, c.locMask, 0)), c.expected);
    }
  });
}

TEST(VolumeInfo, ForeignRowIsSkippedNotFatal) {
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 8 * kMiB})
      .AddVolume({"/volume2", 8 * kMiB})
      .AddVolume({"/mnt/data", 8 * kMiB})
      .AddVolume({"/volumeUSB1/usbshare1", 8 * kMiB})
      .AddFile(kTab,
               "/dev/vg1 /volume1 normal none loc-internal cnr-internal\n"
               "/dev/vg9 /mnt/data normal none loc-internal cnr-internal\n"
               "/dev/vg2 /volume2 normal none loc-internal cnr-internal\n"
               "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-other\n"
               "/dev/sdy1 /media/usb normal none loc-usb cnr-other\n");
  sandbox::Run(a, [] {
    const size_t mark = sandbox::SyslogMark();
    // Rows whose mount point is no volume path are skipped with an error log naming the path and
    // volume_internal_lib.c. The call still succeeds: the record stays 0 and the other rows are
    // listed.
    VOL_INFO *list = VARKVolumeMountVolInfoEnum(0, 0);
    EXPECT_EQ(QUELBErrGet(), 0);
    EXPECT_EQ(Take(list), (std::vector<std::string>{"/volume1", "/volume2"}));
    EXPECT_EQ(Take(VARKVolumeMountVolAllEnum(0, 0xF, 0)),
              (std::vector<std::string>{"/volume1", "/volume2", "/volumeUSB1/usbshare1"}));
    auto logs = sandbox::SyslogSince(mark);
    EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, "Failed to parse volume path: /mnt/data"));
    EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, "Failed to parse volume path: /media/usb"));
    EXPECT_TRUE(sandbox::HasSyslog(logs, LOG_ERR, "volume_internal_lib.c:"));
  });
}

TEST(VolumeInfo, MountPathThatDoesNotFitIsSkippedNotCut) {
  // The cut form of the long path is a mount point of its own: a cut record
  // would send the caller's space query to that other file system.
  const std::string longPath = "/volumeUSB12/usbshare1234567890abcdef";
  // The first 31 bytes of longPath, mounted as a volume of its own, so a cut record would report
  // this mount's 4 MiB instead of 64 MiB.
  const std::string cutPath = longPath.substr(0, 31);
  sandbox::Appliance a;
  a.AddVolume({longPath, 64 * kMiB})
      .AddVolume({cutPath, 4 * kMiB})
      .AddVolume({"/volumeUSB1/usbshare1", 8 * kMiB})
      .AddVolume({"/volume1", 8 * kMiB})
      .AddFile(kTab,
               "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-other\n"
               "/dev/sdx1 " +
                   longPath +
                   " normal none loc-usb cnr-other\n"
                   "/dev/vg1 /volume1 normal none loc-internal cnr-internal\n");
  sandbox::Run(a, [longPath] {
    EXPECT_EQ(Take(VARKVolumeMountVolAllEnum(0, 0xF, 0)),
              (std::vector<std::string>{"/volume1", "/volumeUSB1/usbshare1"}));
    // Exactly one error line must name the long path; AllLogs is printed only when the count is
    // wrong.
    EXPECT_EQ(
        logmatch::CountLogs(LOG_ERR, "volume_internal_lib.c:# Volume path too long: " + longPath),
        1)
        << logmatch::AllLogs();
  });
}

// Set against the 31-byte cut above, this path is the longest kept whole. It is measured from its
// own mount and numbered 12 from /volumeUSB12.
TEST(VolumeInfo, LongestPathThatFitsIsKept) {
  const std::string path = "/volumeUSB12/usbshare1234567890";  // 31 bytes
  sandbox::Appliance a;
  a.AddVolume({path, 4 * kMiB})
      .AddFile(kTab, "/dev/sdx1 " + path + " normal none loc-usb cnr-other\n");
  sandbox::Run(a, [path] {
    VOL_INFO *list = VARKVolumeMountVolAllEnum(0, 4, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->mountPath, path);
    EXPECT_EQ(list->totalBytes, 4 * kMiB);
    EXPECT_EQ(list->num, 12);
    VARKVolInfoListFree(list);
  });
}

constexpr char kGlusterConf[] = "/var/packages/GlusterfsMgmt/etc/varkgluster.conf";

sandbox::Appliance GlusterAppliance() {
  sandbox::Appliance a;
  // Sets the node up to join a cluster with role 1. The volume roots hold names containing
  // "@brick": a directory on /volume1, a regular file on /volume2 beside a deeper directory under
  // sub, and a directory on /volumeX1.
  a.SetEtcVarkinfo("join_wym_cms", "yes")
      .SetKey(kGlusterConf, "gluster_id", "c0ffee")
      .SetKey(kGlusterConf, "role", "1")
      .AddVolume({"/volume1", 8 * kMiB})
      .AddVolume({"/volume2", 8 * kMiB})
      .AddVolume({"/volumeX1", 8 * kMiB})
      .AddDir("/volume1/gv0@brick")
      .AddFile("/volume2/notes@bricks.txt", "")
      .AddDir("/volume2/sub/deep@brick")
      .AddDir("/volumeX1/x@brick")
      .AddFile(kTab,
               "/dev/vg1 /volume1 normal none loc-internal cnr-internal\n"
               "/dev/vg2 /volume2 normal none loc-internal cnr-internal\n"
               "/dev/vgx /volumeX1 normal none loc-eunit cnr-eunit\n");
  return a;
}

TEST(VolumeGluster, BrickVolumesLeftOutOnAStorageNode) {
  sandbox::Run(GlusterAppliance(), [] {
    struct {
      const char *path;
      int expected;
    } cases[] = {
        {"/volume1", 1},
        {"/volume1/share/dir", 1},  // the mount root is looked at
        {"/volume2", 1},            // a regular file whose name holds "@brick"
        {"/volumeX1", 0},           // kind 2 only on dual-head models
        {"/volume3", -1},           // no such root to list
        {"/volumeUSB1/usbshare1", 0},
        {"/tmp/x", -1},  // no mount root
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      // With role 1, the mount root of the path is listed. /volume2 counts through its regular
      // file, and /volumeX1 counts only on dual-head models. A path with no mount root, or a root
      // that cannot be listed, gives -1.
      EXPECT_EQ(VARKVolumeIsUsedByGlusterfs(c.path), c.expected);
    }
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(VARKVolumeIsUsedByGlusterfs(nullptr), -1);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR, "Bad Parameter."));

    using V = std::vector<std::string>;
    // A second argument of 0 leaves brick volumes out, so only /volumeX1 remains. With 1 all are
    // kept, sorted by number, which puts /volumeX1 (number 1) between /volume1 and /volume2.
    EXPECT_EQ(Take(VARKVolumeMountVolInfoEnum(0, 0)), V{"/volumeX1"});
    EXPECT_EQ(Take(VARKVolumeMountVolInfoEnum(0, 1)), (V{"/volume1", "/volumeX1", "/volume2"}));
    EXPECT_EQ(Take(VARKVolumeMountVolAllEnum(0, 3, 2)), V{"/volumeX1"});  // only bit 0 counts

    // Not a storage node: the volumes are not looked at.
    ASSERT_TRUE(sandbox::WriteFile(kGlusterConf, "gluster_id=\"c0ffee\"\nrole=\"2\"\n"));
    EXPECT_EQ(VARKVolumeIsUsedByGlusterfs("/volume1"), 0);
    EXPECT_EQ(VARKVolumeIsUsedByGlusterfs("/tmp/x"), 0);
    EXPECT_EQ(Take(VARKVolumeMountVolInfoEnum(0, 0)), (V{"/volume1", "/volumeX1", "/volume2"}));

    // The role cannot be read: the test fails, and a failed test never
    // leaves a volume out.
    ASSERT_TRUE(sandbox::WriteFile(kGlusterConf, "gluster_id=\"c0ffee\"\nrole=\"12345678\"\n"));
    const size_t mark2 = sandbox::SyslogMark();
    EXPECT_EQ(VARKVolumeIsUsedByGlusterfs("/volume1"), -1);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark2), LOG_ERR,
                                   "Failed to check storage node of glusterservice."));
    EXPECT_EQ(Take(VARKVolumeMountVolInfoEnum(0, 0)), (V{"/volume1", "/volumeX1", "/volume2"}));
  });
}

TEST(VolumeGluster, DualHeadModelsLookAtVolumeX) {
  sandbox::Appliance a = GlusterAppliance();
  a.SetVarkinfo("support_dual_head", "yes");
  sandbox::Run(a, [] {
    // With support_dual_head set, /volumeX1 is checked too and holds a brick. So every volume is
    // left out, and the enumeration returns null with no error recorded.
    EXPECT_EQ(VARKVolumeIsUsedByGlusterfs("/volumeX1"), 1);
    EXPECT_EQ(VARKVolumeMountVolInfoEnum(0, 0), nullptr);
    EXPECT_EQ(QUELBErrGet(), 0);
  });
}

// The row filter and the sort, which need no file system.

TEST(VolumeTable, LocationFilter) {
  VOL_TAB row = {};
  struct {
    const char *label;
    int location;
    bool hasMask;
    int mask;
    int expected;
  } cases[] = {
      {"internal row, mask 3", VOL_LOC_INTERNAL, true, 3, 0},
      {"eunit row, mask 3", VOL_LOC_EUNIT, true, 3, 0},
      {"usb row, mask 3", VOL_LOC_USB, true, 3, 1},
      {"usb row, mask 0xC", VOL_LOC_USB, true, 0xC, 0},
      {"esata row, mask 4", VOL_LOC_ESATA, true, 4, 1},
      {"internal row, no mask", VOL_LOC_INTERNAL, false, 0, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.label);
    row.location = c.location;
    // A row whose location is in the mask gets 0 and any other row gets 1. With no mask even an
    // internal row gets 1.
    EXPECT_EQ(VolTabLocationFilter(&row, c.hasMask ? &c.mask : nullptr), c.expected);
  }
  int mask = 3;
  // A null row makes the filter return the mask it was given, 3 here.
  EXPECT_EQ(VolTabLocationFilter(nullptr, &mask), 3);
}

// The order of an exchange sort over numbered, labelled nodes.
std::vector<std::string> Sorted(const std::vector<std::pair<int, std::string>> &nodes) {
  // Appends through tail so the nodes keep input order. calloc leaves next null and every other
  // field zero.
  VOL_INFO *head = nullptr;
  VOL_INFO **tail = &head;
  for (const auto &n : nodes) {
    VOL_INFO *v = static_cast<VOL_INFO *>(calloc(1, sizeof(VOL_INFO)));
    v->num = n.first;
    snprintf(v->mountPath, sizeof v->mountPath, "%s", n.second.c_str());
    *tail = v;
    tail = &v->next;
  }
  // The sort may put any node first, so the head is taken from its return value.
  head = VolInfoListSort(head);
  std::vector<std::string> out;
  for (VOL_INFO *v = head; v; v = v->next) out.push_back(v->mountPath);
  VARKVolInfoListFree(head);
  return out;
}

TEST(VolumeList, SortByNumberExchangesNodes) {
  using V = std::vector<std::string>;
  struct {
    const char *label;
    std::vector<std::pair<int, std::string>> in;
    V out;
  } cases[] = {
      {"empty", {}, {}},
      {"one node", {{4, "a"}}, {"a"}},
      {"file order 3 1 2", {{3, "c"}, {1, "a"}, {2, "b"}}, {"a", "b", "c"}},
      {"neighbours", {{2, "b"}, {1, "a"}}, {"a", "b"}},
      {"descending", {{5, "e"}, {4, "d"}, {3, "c"}, {2, "b"}, {1, "a"}}, {"a", "b", "c", "d", "e"}},
      // Equal numbers do not keep their order.
      {"2 2 1", {{2, "first"}, {2, "second"}, {1, "one"}}, {"one", "second", "first"}},
      {"1 1 0 1", {{1, "p"}, {1, "q"}, {0, "z"}, {1, "r"}}, {"z", "q", "p", "r"}},
      {"3 3 3 1 1", {{3, "x"}, {3, "y"}, {3, "w"}, {1, "m"}, {1, "n"}}, {"m", "n", "w", "x", "y"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // The expected orders for equal numbers are what the exchanges produce. For example, {2 first,
    // 2 second, 1 one} sorts to one, second, first.
    EXPECT_EQ(Sorted(c.in), c.out);
  }
}

// A null list is no list: nothing is freed, recorded or changed.
TEST(VolumeList, FreeIgnoresNull) {
  // A nonzero record and errno ENOTTY are set first, so a change made by either free call would
  // show.
  QUELBErrSet(0x1234 << 8, "sentinel.c", 1);
  errno = ENOTTY;
  VARKVolInfoListFree(nullptr);
  VolTabListFree(nullptr);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(QUELBErrGet(), 0x1234 << 8);
  EXPECT_STREQ(QUELBErrFileText(), "sentinel.c");
}

}  // namespace
