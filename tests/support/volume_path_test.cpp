// The grammar of volume paths: classification and mount roots.
#include "support/volume.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "support/error.h"

namespace {

// Marks a row whose mount-root result is not checked. -2 lies outside the 0 and -1 that the table
// expects from VARKVolumeMountPathGet.
constexpr int kNotChecked = -2;

// One row per path: what VARKVolumePathParse and VARKVolumeMountPathGet
// make of it.
struct PathCase {
  const char *path;
  int parsed;  // VARKVolumePathParse result
  // num and kind are compared only when parsed is 1; otherwise the out struct must keep its -7
  // fill.
  int num, kind;
  int rooted;  // VARKVolumeMountPathGet result (kNotChecked: left out)
  // root and rootKind are compared only when rooted is 0.
  const char *root;
  int rootKind;
};

// The two functions answer differently for some paths. A suffix after the number ("/volume1a",
// "/volume12abc") makes the path no volume path, yet its mount root is still the prefix through
// the digits. A missing number ("/volume", "/volumeX") parses with num 0 but has no root. A USB
// path needs a usbshare second component to have a root.
const PathCase kGrammar[] = {
    // internal volumes
    {"/volume1", 1, 1, 1, 0, "/volume1", 1},
    {"/volume1/share", 1, 1, 1, 0, "/volume1", 1},
    {"/volume1/share/dir", 1, 1, 1, 0, "/volume1", 1},
    {"/volume12abc", 0, 0, 0, 0, "/volume12", 1},
    {"/volume1a", 0, 0, 0, 0, "/volume1", 1},
    {"/volumes", 0, 0, 0, -1, nullptr, 0},
    {"/volume", 1, 0, 1, -1, nullptr, 0},
    // snapshots: mount roots, not volume paths
    {"/volume1.snap_3", 0, 0, 0, 0, "/volume1.snap_3", 1},
    {"/volume1.snap_3/x", 0, 0, 0, 0, "/volume1.snap_3", 1},
    {"/volume1.snap_x/y", 0, 0, 0, 0, "/volume1", 1},
    // /volumeX
    {"/volumeX2", 1, 2, 2, 0, "/volumeX2", 2},
    {"/volumeX2/a", 1, 2, 2, 0, "/volumeX2", 2},
    {"/volumeX2a", 0, 0, 0, 0, "/volumeX2", 2},
    {"/volumeX", 1, 0, 2, -1, nullptr, 0},
    // USB
    {"/volumeUSB3/usbshare1", 1, 3, 4, 0, "/volumeUSB3/usbshare1", 4},
    {"/volumeUSB1/usbshare1-2/x", 1, 1, 4, 0, "/volumeUSB1/usbshare1-2", 4},
    {"/volumeUSB1/usbshare1-2", 1, 1, 4, 0, "/volumeUSB1/usbshare1-2", 4},
    {"/volumeUSB1/usbshareA/x", 1, 1, 4, 0, "/volumeUSB1/usbshareA", 4},
    {"/volumeUSB1/other/x", 1, 1, 4, -1, nullptr, 0},
    {"/volumeUSB1", 1, 1, 4, -1, nullptr, 0},
    {"/volumeUSBx", 1, 0, 4, -1, nullptr, 0},
    // eSATA
    {"/volumeSATA1/satashare/x", 1, 1, 8, 0, "/volumeSATA1/satashare", 8},
    {"/volumeSATA1/satashare1-2/x", 1, 1, 8, 0, "/volumeSATA1/satashare1-2", 8},
    {"/volumeSATA1/satasharex/x", 1, 1, 8, -1, nullptr, 0},
    {"/volumeSATA/satashare1-2/x", 1, 0, 8, 0, "/volumeSATA/satashare1-2", 8},
    {"/volumeSATA/satashare", 1, 0, 8, 0, "/volumeSATA/satashare", 8},
    {"/volumeSATA/satasharefoo", 1, 0, 8, 0, "/volumeSATA/satashare", 8},
    // GlusterFS
    {"/volumeGluster5", 1, 5, 0x40, 0, "/volumeGluster5", 0x40},
    {"/volumeGluster5/brick", 1, 5, 0x40, 0, "/volumeGluster5", 0x40},
    // not volumes
    {"/home", 0, 0, 0, -1, nullptr, 0},
    {"/tmp/x", 0, 0, 0, -1, nullptr, 0},
    {"", 0, 0, 0, -1, nullptr, 0},
    {"volume1", 0, 0, 0, -1, nullptr, 0},
    // a number that does not fit an int is no volume number
    {"/volume2147483647", 1, 2147483647, 1, kNotChecked, nullptr, 0},
    {"/volume2147483648", 0, 0, 0, kNotChecked, nullptr, 0},
    {"/volumeUSB99999999999/usbshare1", 0, 0, 0, kNotChecked, nullptr, 0},
};

TEST(VolumePath, Grammar) {
  for (const PathCase &c : kGrammar) {
    SCOPED_TRACE(std::string("path \"") + c.path + "\"");
    // Both fields start at -7, so the test can see whether a parse that did not recognise the path
    // still wrote to the out struct.
    VOL_PATH_INFO info = {-7, -7};
    EXPECT_EQ(VARKVolumePathParse(c.path, &info), c.parsed);
    if (c.parsed == 1) {
      EXPECT_EQ(info.num, c.num);
      EXPECT_EQ(info.kind, c.kind);
    } else {
      EXPECT_EQ(info.num, -7) << "written although not recognised";
      EXPECT_EQ(info.kind, -7);
    }

    if (c.rooted == kNotChecked) continue;
    VOL_MOUNT_PATH root;
    // Filling root with 0x5a bytes makes a missing terminator or an unwritten kind show up as
    // garbage rather than as a lucky zero.
    memset(&root, 0x5a, sizeof root);
    EXPECT_EQ(VARKVolumeMountPathGet(c.path, &root), c.rooted);
    if (c.rooted == 0) {
      EXPECT_STREQ(root.path, c.root);
      EXPECT_EQ(root.kind, c.rootKind);
    }
  }
}

TEST(VolumePath, NullArgumentsRecordBadArgument) {
  VOL_PATH_INFO info = {0, 0};
  VOL_MOUNT_PATH root;
  struct {
    const char *label;
    int (*call)(VOL_PATH_INFO *, VOL_MOUNT_PATH *);
  } cases[] = {
      {"parse, null path",
       [](VOL_PATH_INFO *i, VOL_MOUNT_PATH *) { return VARKVolumePathParse(nullptr, i); }},
      {"parse, null out",
       [](VOL_PATH_INFO *, VOL_MOUNT_PATH *) { return VARKVolumePathParse("/volume1", nullptr); }},
      {"root, null path",
       [](VOL_PATH_INFO *, VOL_MOUNT_PATH *r) { return VARKVolumeMountPathGet(nullptr, r); }},
      {"root, null out",
       [](VOL_PATH_INFO *, VOL_MOUNT_PATH *) {
         return VARKVolumeMountPathGet("/volume1/x", nullptr);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    // Each case passes a null path or a null out pointer. All must return -1 and record
    // QUELB_ERR_BAD_ARG under the same file name, volume_path_parse.c, for both functions.
    EXPECT_EQ(c.call(&info, &root), -1);
    EXPECT_EQ(QUELBErrGet(), QUELB_ERR_BAD_ARG);
    EXPECT_STREQ(QUELBErrFileText(), "volume_path_parse.c");
  }
  // No match records nothing.
  QUELBErrSet(0x2A00, "other.c", 1);
  EXPECT_EQ(VARKVolumeMountPathGet("/tmp/x", &root), -1);
  // A path with no mount root returns -1 but leaves the earlier record as it was. So -1 alone does
  // not tell a bad argument from no match; the error record does.
  EXPECT_EQ(QUELBErrGet(), 0x2A00);
}

TEST(VolumePath, ComponentLongerThanItsBufferIsReadBounded) {
  // A second component far beyond 4096 bytes must not overrun the scan buffer.
  std::string path = "/volumeUSB1/usbshare" + std::string(10000, 'a') + "/x";
  VOL_MOUNT_PATH root;
  // The 10000-byte USB component is cut so that root.path is full with one byte left for the NUL,
  // and the root is still reported as USB. The eSATA component does not begin with satashare, so
  // that path gets no root.
  ASSERT_EQ(VARKVolumeMountPathGet(path.c_str(), &root), 0);
  EXPECT_EQ(root.kind, VOL_KIND_USB);
  EXPECT_EQ(strlen(root.path), sizeof root.path - 1);
  std::string sata = "/volumeSATA1/" + std::string(10000, 's') + "/x";
  EXPECT_EQ(VARKVolumeMountPathGet(sata.c_str(), &root), -1);
}

// A number beyond the int range names no volume: it must not wrap around to
// another volume's root ("/volume4294967297" would become "/volume1").
TEST(VolumePath, MountRootRefusesNumbersBeyondInt) {
  // Every numeric part is checked: the volume number, the snapshot number, and the share number
  // and its suffix. Only values up to 2147483647, the int maximum, are accepted.
  struct Case {
    const char *path;
    const char *root;  // nullptr: refused
  } cases[] = {
      {"/volume4294967297/x", nullptr},
      {"/volume2147483648/x", nullptr},
      {"/volume99999999999999999999999/x", nullptr},
      {"/volume1.snap_4294967299/x", nullptr},
      {"/volume4294967297.snap_1/x", nullptr},
      {"/volumeGluster4294967297/x", nullptr},
      {"/volumeX4294967298/x", nullptr},
      {"/volumeUSB4294967297/usbshare1-2/x", nullptr},
      {"/volumeUSB1/usbshare4294967297-2/x", nullptr},
      {"/volumeUSB1/usbshare1-4294967298/x", nullptr},
      {"/volumeUSB4294967297/usbshareA/x", nullptr},
      {"/volumeSATA4294967297/satashare/x", nullptr},
      {"/volumeSATA1/satashare4294967297-1/x", nullptr},
      {"/volumeSATA/satashare1-4294967297/x", nullptr},
      // the limits themselves are numbers like any other
      {"/volume2147483647/x", "/volume2147483647"},
      {"/volumeUSB1/usbshare2147483647-2/x", "/volumeUSB1/usbshare2147483647-2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    VOL_MOUNT_PATH root;
    memset(&root, 0x5a, sizeof root);
    if (!c.root) {
      EXPECT_EQ(VARKVolumeMountPathGet(c.path, &root), -1);
      // A refused path must leave root as filled. Four 0x5a bytes read as the int 0x5a5a5a5a, so
      // any write to kind is caught.
      EXPECT_EQ(root.kind, 0x5a5a5a5a) << "written although refused";
    } else {
      ASSERT_EQ(VARKVolumeMountPathGet(c.path, &root), 0);
      EXPECT_STREQ(root.path, c.root);
    }
  }
}

}  // namespace
