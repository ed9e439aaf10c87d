// Version records of the installed system and of an update package, and the
// version gate between them, in the sandbox appliance.
#include "updater/version.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/sandbox/pattern.h"
#include "tests/sandbox/sandbox.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::optional<std::string>>>;

// key="value" lines; a key whose value is nullopt is left out.
std::string KeyLines(const Keys &keys) {
  // Builds the text of a key file. Entries are written in vector order, and an entry whose value
  // is nullopt writes nothing. For example, {{"a","1"},{"b",nullopt}} gives the single line a="1"
  // followed by a newline. A Keys list whose entries are all nullopt is not empty, yet it produces
  // an empty file.
  std::string s;
  // Duplicate keys are not merged: each entry that has a value becomes its own line.
  for (const auto &kv : keys)
    if (kv.second) s += kv.first + "=\"" + *kv.second + "\"\n";
  return s;
}

// base with the keys of change replaced (or removed), in base's order.
Keys With(Keys base, const Keys &change) {
  // Each key in change takes the place of the value of every entry of base with that key, and the
  // entry keeps its position. A key that base lacks is appended after base's entries, in change's
  // order.
  for (const auto &c : change) {
    bool found = false;
    for (auto &kv : base) {
      // There is no break here, so duplicate keys in base all receive the new value.
      if (kv.first == c.first) {
        // Setting nullopt keeps the entry in the list, but KeyLines then leaves it out of the
        // file. For example, With(kSysInfo, {{"os_name", std::nullopt}}) writes only the unique
        // line.
        kv.second = c.second;
        found = true;
      }
    }
    if (!found) base.push_back(c);
  }
  return base;
}

// The syslog texts since mark that match pat (tests/sandbox/pattern.h) whole.
int CountSince(size_t mark, const std::string &pat) {
  // This counts matches rather than testing for one, so callers that expect 1 also fail when the
  // line is logged twice. Only records after mark are seen, so earlier calls in the same run do
  // not count.
  int n = 0;
  for (const sandbox::SyslogRecord &r : sandbox::SyslogSince(mark))
    n += pattern::Like(r.text, pat) ? 1 : 0;
  return n;
}

// Joins every text logged since mark, one per line. It serves as the failure message, and it also
// shows that a call logged nothing: the result is "" only when no record at all follows mark.
std::string Texts(size_t mark) {
  std::string s;
  for (const sandbox::SyslogRecord &r : sandbox::SyslogSince(mark)) s += r.text + "\n";
  return s;
}

// ---------------------------------------------------------------------------
// The installed system's record

const Keys kSysInfo = {{"unique", "vark_x86_ds3615xs"}, {"os_name", "VOS"}};
// Together with kSysInfo, this gives the record major 6, minor 2, versionNumber 602 (6 * 100 + 2),
// build 7321 and phase 3.
const Keys kSysVersion = {{"majorversion", "6"},
                          {"minorversion", "2"},
                          {"buildphase", "3"},
                          {"productversion", "6.2"},
                          {"buildnumber", "7321"}};

// One installed-system case. The fields after log have defaults, so failing cases that leave the
// record alone list only the fields up to log.
struct SysCase {
  const char *label;
  Keys info;     // varkinfo.conf keys; empty: no file
  Keys version;  // VERSION keys; empty: no file
  // Either 0 or -1, the return value of UPDTGetSysVersion.
  int result;
  int err;          // when result is -1
  std::string log;  // pattern of the one updater_util.c line; "" none
  // Fields expected after the call (also after a failed validity test).
  int major = 0, minor = 0, versionNumber = 0, buildNumber = 0, buildPhase = 0;
  // These are compared with EXPECT_STREQ, so "" means the field must hold an empty string, not
  // merely some unchecked value.
  const char *product = "", *unique = "", *osName = "";
};

// Writes the case's files under root, reads them through UPDTGetSysVersion, and checks the return
// value, err, the one log line and the record fields.
void CheckSysCase(const SysCase &c, const char *root) {
  SCOPED_TRACE(std::string(c.label) + " under " + root);
  // Under "/" the base is "/etc.defaults/"; any other root is used as it is, so "/tmpRoot" gives
  // "/tmpRoot/etc.defaults/".
  const std::string base = std::string(strcmp(root, "/") == 0 ? "" : root) + "/etc.defaults/";
  // The previous case's files are removed first, so each case sees only the files it declares.
  // Unlinking a file that is absent fails, and that is ignored here.
  unlink((base + "varkinfo.conf").c_str());
  unlink((base + "VERSION").c_str());
  // An empty Keys means that no file is written at all. This differs from the "empty file" a Keys
  // list of only nullopt values would write.
  if (!c.info.empty()) {
    ASSERT_TRUE(sandbox::WriteFile(base + "varkinfo.conf", KeyLines(c.info)));
  }
  if (!c.version.empty()) {
    ASSERT_TRUE(sandbox::WriteFile(base + "VERSION", KeyLines(c.version)));
  }

  // The record is filled with a nonzero byte pattern and copied before the call, so the memcmp
  // below notices a write to any byte, padding included.
  SysVersion rec;
  memset(&rec, 0x5A, sizeof rec);
  SysVersion untouched = rec;
  // -77 is a value the reader is not expected to set: on success err must still hold it, which
  // shows that success leaves err alone.
  int err = -77;
  // The mark limits the syslog checks to this one call.
  size_t mark = sandbox::SyslogMark();
  EXPECT_EQ(UPDTGetSysVersion(root, &rec, &err), c.result);
  EXPECT_EQ(err, c.result == 0 ? -77 : c.err);

  // Every "ROOT" in the expected line is replaced by the real root. For example, under "/tmpRoot"
  // the text "fail to read company in ROOT//etc.defaults/varkinfo.conf" becomes
  // ".../tmpRoot//etc.defaults/varkinfo.conf". The loop ends because "/tmpRoot" contains "Root",
  // which differs in case from "ROOT".
  std::string log = c.log;
  for (size_t at; (at = log.find("ROOT")) != std::string::npos;) log.replace(at, 4, root);
  // With no expected line, the call must log nothing at all, not merely nothing from
  // updater_util.c.
  if (log.empty()) {
    EXPECT_EQ(Texts(mark), "");
  } else {
    EXPECT_EQ(CountSince(mark, "updater_util.c:% " + log), 1) << Texts(mark);
  }

  // A record is filled on success, and also when the final validity test fails after every key was
  // read ("bad buildnumber"). Any earlier failure must leave every byte as it was.
  const bool filled = c.result == 0 || c.log.find("bad buildnumber") != std::string::npos;
  if (!filled) {
    // A failure before every required key was read leaves the record as it was.
    EXPECT_EQ(memcmp(&rec, &untouched, sizeof rec), 0);
    return;
  }
  // versionNumber is checked on its own and not rebuilt here, so the case table holds the derived
  // value, e.g. 602 for 6.2.
  EXPECT_EQ(rec.major, c.major);
  EXPECT_EQ(rec.minor, c.minor);
  EXPECT_EQ(rec.versionNumber, c.versionNumber);
  EXPECT_EQ(rec.buildNumber, c.buildNumber);
  EXPECT_EQ(rec.buildPhase, c.buildPhase);
  EXPECT_STREQ(rec.productVersion, c.product);
  EXPECT_STREQ(rec.unique, c.unique);
  EXPECT_STREQ(rec.osName, c.osName);
}

TEST(SysVersionReader, ReadsValidatesAndKeepsLimits) {
  // These lengths sit on each side of the field limits: unique of 128 is kept and 129 is refused
  // with err 8, while productversion of 32 is kept and 33 is logged but leaves the field empty
  // with result 0.
  const std::string u128(128, 'u');
  const std::string u129(129, 'u');
  const std::string p32(32, 'p');
  const std::string p33(33, 'p');
  // Worked rules from this table. An os_name that is absent or 9 characters long falls back to
  // "WYM", while 8 characters are kept. A buildphase with no leading digits gives 0, and "12rc"
  // gives 12. The buildnumber "00007321" is read as base 10 and gives 7321. versionNumber is major
  // * 100 + minor % 100: minor 105 gives 605, minor -5 gives 600 + (-5) = 595, and major 1000
  // gives 100002. A majorversion of 5 digits is refused, while one of 4 digits is read.
  const SysCase cases[] = {
      {"complete", kSysInfo, kSysVersion, 0, 0, "", 6, 2, 602, 7321, 3, "6.2", "vark_x86_ds3615xs",
       "VOS"},
      {"no os_name", With(kSysInfo, {{"os_name", std::nullopt}}), kSysVersion, 0, 0, "", 6, 2, 602,
       7321, 3, "6.2", "vark_x86_ds3615xs", "WYM"},
      {"os_name of 8", With(kSysInfo, {{"os_name", "ABCDEFGH"}}), kSysVersion, 0, 0, "", 6, 2, 602,
       7321, 3, "6.2", "vark_x86_ds3615xs", "ABCDEFGH"},
      {"os_name of 9", With(kSysInfo, {{"os_name", "ABCDEFGHI"}}), kSysVersion, 0, 0, "", 6, 2, 602,
       7321, 3, "6.2", "vark_x86_ds3615xs", "WYM"},
      {"unique of 128", With(kSysInfo, {{"unique", u128}}), kSysVersion, 0, 0, "", 6, 2, 602, 7321,
       3, "6.2", u128.c_str(), "VOS"},
      {"unique of 129", With(kSysInfo, {{"unique", u129}}), kSysVersion, -1, 8,
       "fail to read company in ROOT//etc.defaults/varkinfo.conf"},
      {"no unique", With(kSysInfo, {{"unique", std::nullopt}}), kSysVersion, -1, 8,
       "fail to read company in ROOT//etc.defaults/varkinfo.conf"},
      {"no information file",
       {},
       kSysVersion,
       -1,
       8,
       "fail to read company in ROOT//etc.defaults/varkinfo.conf"},
      {"no VERSION",
       kSysInfo,
       {},
       -1,
       6,
       "fail to read major version in ROOT//etc.defaults/VERSION"},
      {"no majorversion", kSysInfo, With(kSysVersion, {{"majorversion", std::nullopt}}), -1, 6,
       "fail to read major version in ROOT//etc.defaults/VERSION"},
      {"majorversion of 5", kSysInfo, With(kSysVersion, {{"majorversion", "10000"}}), -1, 6,
       "fail to read major version in ROOT//etc.defaults/VERSION"},
      {"majorversion of 4", kSysInfo, With(kSysVersion, {{"majorversion", "1000"}}), 0, 0, "", 1000,
       2, 100002, 7321, 3, "6.2", "vark_x86_ds3615xs", "VOS"},
      {"no minorversion", kSysInfo, With(kSysVersion, {{"minorversion", std::nullopt}}), -1, 6,
       "fail to read minor version in ROOT//etc.defaults/VERSION"},
      {"minorversion of 5", kSysInfo, With(kSysVersion, {{"minorversion", "10000"}}), -1, 6,
       "fail to read minor version in ROOT//etc.defaults/VERSION"},
      {"no buildphase", kSysInfo, With(kSysVersion, {{"buildphase", std::nullopt}}), -1, 6,
       "fail to read buildphase in ROOT//etc.defaults/VERSION"},
      {"buildphase of 17", kSysInfo, With(kSysVersion, {{"buildphase", std::string(17, '1')}}), -1,
       6, "fail to read buildphase in ROOT//etc.defaults/VERSION"},
      {"buildphase not a number", kSysInfo, With(kSysVersion, {{"buildphase", "GM"}}), 0, 0, "", 6,
       2, 602, 7321, 0, "6.2", "vark_x86_ds3615xs", "VOS"},
      {"buildphase with digits first", kSysInfo, With(kSysVersion, {{"buildphase", "12rc"}}), 0, 0,
       "", 6, 2, 602, 7321, 12, "6.2", "vark_x86_ds3615xs", "VOS"},
      {"no productversion", kSysInfo, With(kSysVersion, {{"productversion", std::nullopt}}), 0, 0,
       "", 6, 2, 602, 7321, 3, "", "vark_x86_ds3615xs", "VOS"},
      {"productversion of 32", kSysInfo, With(kSysVersion, {{"productversion", p32}}), 0, 0, "", 6,
       2, 602, 7321, 3, p32.c_str(), "vark_x86_ds3615xs", "VOS"},
      {"productversion of 33", kSysInfo, With(kSysVersion, {{"productversion", p33}}), 0, 0,
       "fail to read porduct version in ROOT//etc.defaults/VERSION", 6, 2, 602, 7321, 3, "",
       "vark_x86_ds3615xs", "VOS"},
      {"no buildnumber", kSysInfo, With(kSysVersion, {{"buildnumber", std::nullopt}}), -1, 6,
       "fail to read buildnumber in ROOT//etc.defaults/VERSION"},
      {"buildnumber of 9", kSysInfo, With(kSysVersion, {{"buildnumber", "123456789"}}), -1, 6,
       "fail to read buildnumber in ROOT//etc.defaults/VERSION"},
      {"buildnumber of 8, base 10", kSysInfo, With(kSysVersion, {{"buildnumber", "00007321"}}), 0,
       0, "", 6, 2, 602, 7321, 3, "6.2", "vark_x86_ds3615xs", "VOS"},
      {"minor 105", kSysInfo, With(kSysVersion, {{"minorversion", "105"}}), 0, 0, "", 6, 105, 605,
       7321, 3, "6.2", "vark_x86_ds3615xs", "VOS"},
      {"negative minor", kSysInfo, With(kSysVersion, {{"minorversion", "-5"}}), 0, 0, "", 6, -5,
       595, 7321, 3, "6.2", "vark_x86_ds3615xs", "VOS"},
      {"major 1", kSysInfo, With(kSysVersion, {{"majorversion", "1"}, {"minorversion", "0"}}), 0, 0,
       "", 1, 0, 100, 7321, 3, "6.2", "vark_x86_ds3615xs", "VOS"},
      // Invalid records keep the values read.
      {"build 0", kSysInfo, With(kSysVersion, {{"buildnumber", "0"}}), -1, 6,
       "bad buildnumber or version of system in [ROOT]: 0, 6, 2", 6, 2, 602, 0, 3, "6.2",
       "vark_x86_ds3615xs", "VOS"},
      {"build not a number", kSysInfo, With(kSysVersion, {{"buildnumber", "x1"}}), -1, 6,
       "bad buildnumber or version of system in [ROOT]: x1, 6, 2", 6, 2, 602, 0, 3, "6.2",
       "vark_x86_ds3615xs", "VOS"},
      {"version 99", kSysInfo, With(kSysVersion, {{"majorversion", "0"}, {"minorversion", "99"}}),
       -1, 6, "bad buildnumber or version of system in [ROOT]: 7321, 0, 99", 0, 99, 99, 7321, 3,
       "6.2", "vark_x86_ds3615xs", "VOS"},
  };
  // The table is captured by reference; each case runs under "/" and then again under "/tmpRoot",
  // so paths built from a root other than "/" are checked too.
  sandbox::Appliance a;
  sandbox::Run(a, [&cases] {
    for (const SysCase &c : cases) CheckSysCase(c, "/");
    // This asserts that the directory is new in this appliance; the second pass writes its files
    // beneath it.
    ASSERT_EQ(mkdir("/tmpRoot", 0755), 0);
    for (const SysCase &c : cases) CheckSysCase(c, "/tmpRoot");
  });
}

// A root so long that "<root>//etc.defaults/varkinfo.conf" does not fit the
// 128-byte path buffer is refused; the cut path would name another file.
TEST(SysVersionReader, RootTooLongForThePathIsRefused) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    // The root has 5 + 95 = 100 characters. Adding "//etc.defaults/varkinfo.conf" (28 characters)
    // gives 128 characters, which needs 129 bytes with the terminator.
    const std::string root = "/tmp/" + std::string(95, 'r');
    ASSERT_EQ(root.size(), 100u);
    // "<root>//etc.defaults/varkinfo.conf" has 128 characters; its first 127
    // are "<root>//etc.defaults/varkinfo.con". "<root>//etc.defaults/VERSION"
    // fits.
    ASSERT_TRUE(sandbox::WriteFile(root + "//etc.defaults/varkinfo.con", KeyLines(kSysInfo)));
    // The VERSION path has 100 + 22 = 122 characters and fits, so only the information file's path
    // causes the refusal.
    ASSERT_TRUE(sandbox::WriteFile(root + "//etc.defaults/VERSION", KeyLines(kSysVersion)));
    SysVersion rec = {};
    int err = 0;
    const size_t mark = sandbox::SyslogMark();
    // Err 8 and the "company" line are those of a missing information file, even though a file
    // stands at the cut name.
    EXPECT_EQ(UPDTGetSysVersion(root.c_str(), &rec, &err), -1);
    EXPECT_EQ(err, 8);
    EXPECT_EQ(CountSince(mark, "updater_util.c:% fail to read company in *"), 1) << Texts(mark);

    // The same files under their full names are read.
    const std::string shorter = root.substr(0, 99);
    ASSERT_TRUE(sandbox::WriteFile(shorter + "//etc.defaults/varkinfo.conf", KeyLines(kSysInfo)));
    ASSERT_TRUE(sandbox::WriteFile(shorter + "//etc.defaults/VERSION", KeyLines(kSysVersion)));
    // rec and err still hold the refused call's state here; success shows that nothing carries
    // over from it.
    EXPECT_EQ(UPDTGetSysVersion(shorter.c_str(), &rec, &err), 0);
    EXPECT_STREQ(rec.unique, "vark_x86_ds3615xs");
  });
}

// ---------------------------------------------------------------------------
// The package's record

const char kPackageDir[] = "/volume1/upd@te";
// extractsize exceeds 32 bits, so a narrowing conversion would show. The three other sizes differ
// from one another, so fields that were swapped would show as well.
const Keys kPatchVersion = {{"unique", "vark_x86_ds3615xs"}, {"majorversion", "7"},
                            {"minorversion", "1"},           {"buildphase", "2"},
                            {"productversion", "7.1"},       {"buildnumber", "42218"},
                            {"extractsize", "5000000000"},   {"packageextractsize", "1024"},
                            {"indexdbextractsize", "2048"},  {"varkhdpackimgextractsize", "4096"}};

TEST(PatchVersionReader, ReadsValidatesAndKeepsLimits) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    // Each case rewrites this one file and removes it before writing.
    const std::string version = std::string(kPackageDir) + "/VERSION";
    struct Case {
      const char *label;
      std::optional<Keys> keys;  // nullopt: no file
      // The permission bits the file is created with. From the cases: 0400 is read, while 0244,
      // which lacks the owner read bit, is refused like a missing file.
      mode_t mode;
      // Either 0 or -1, the return value of UPDTGetPatchVersion.
      int result;
      int err;
      std::string log;  // pattern of the one updater_util.c line; "" none
    } cases[] = {
        {"complete", kPatchVersion, 0644, 0, 0, ""},
        {"owner-readable only", kPatchVersion, 0400, 0, 0, ""},
        {"missing", std::nullopt, 0644, -1, 7, "the file [/volume1/upd@te/VERSION]"},
        {"empty", Keys{}, 0644, -1, 7, "the file [/volume1/upd@te/VERSION]"},
        {"not owner-readable", kPatchVersion, 0244, -1, 7, "the file [/volume1/upd@te/VERSION]"},
        {"no unique", With(kPatchVersion, {{"unique", std::nullopt}}), 0644, -1, 9, ""},
        {"unique of 128", With(kPatchVersion, {{"unique", std::string(128, 'u')}}), 0644, 0, 0, ""},
        {"unique of 129", With(kPatchVersion, {{"unique", std::string(129, 'u')}}), 0644, -1, 9,
         ""},
        {"unique read first",
         With(kPatchVersion, {{"unique", std::nullopt}, {"majorversion", std::nullopt}}), 0644, -1,
         9, ""},
        {"no majorversion", With(kPatchVersion, {{"majorversion", std::nullopt}}), 0644, -1, 7,
         "Fail to read new major version"},
        {"majorversion of 5", With(kPatchVersion, {{"majorversion", "12345"}}), 0644, -1, 7,
         "Fail to read new major version"},
        {"no minorversion", With(kPatchVersion, {{"minorversion", std::nullopt}}), 0644, -1, 7,
         "Fail to read new minor version"},
        {"minorversion of 5", With(kPatchVersion, {{"minorversion", "12345"}}), 0644, -1, 7,
         "Fail to read new minor version"},
        {"no buildphase", With(kPatchVersion, {{"buildphase", std::nullopt}}), 0644, -1, 7,
         "Fail to read new build phase"},
        {"buildphase of 17", With(kPatchVersion, {{"buildphase", std::string(17, '2')}}), 0644, -1,
         7, "Fail to read new build phase"},
        {"buildphase of 16", With(kPatchVersion, {{"buildphase", "0000000000000002"}}), 0644, 0, 0,
         ""},
        {"no productversion", With(kPatchVersion, {{"productversion", std::nullopt}}), 0644, 0, 0,
         ""},
        {"productversion of 33", With(kPatchVersion, {{"productversion", std::string(33, 'p')}}),
         0644, 0, 0, "Fail to read new product version"},
        {"no buildnumber", With(kPatchVersion, {{"buildnumber", std::nullopt}}), 0644, -1, 7,
         "Fail to read new build number"},
        {"buildnumber of 9", With(kPatchVersion, {{"buildnumber", "123456789"}}), 0644, -1, 7,
         "Fail to read new build number"},
        {"no extractsize", With(kPatchVersion, {{"extractsize", std::nullopt}}), 0644, -1, 7,
         "Fail to get patch size"},
        {"extractsize of 128", With(kPatchVersion, {{"extractsize", std::string(128, '1')}}), 0644,
         -1, 7, "Fail to get patch size"},
        {"no packageextractsize", With(kPatchVersion, {{"packageextractsize", std::nullopt}}), 0644,
         -1, 7, "Fail to get package size"},
        {"no indexdbextractsize", With(kPatchVersion, {{"indexdbextractsize", std::nullopt}}), 0644,
         -1, 7, "Fail to get indexdb size"},
        {"no varkhdpackimgextractsize",
         With(kPatchVersion, {{"varkhdpackimgextractsize", std::nullopt}}), 0644, -1, 7,
         "Fail to get varkhdpack size"},
        {"build 0", With(kPatchVersion, {{"buildnumber", "0"}}), 0644, -1, 7,
         "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 0, 7, 1"},
        {"version 99", With(kPatchVersion, {{"majorversion", "0"}, {"minorversion", "99"}}), 0644,
         -1, 7, "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 42218, 0, 99"},
    };
    // Order shown by the table: unique is read first and fails with err 9 and no log line, even
    // when majorversion is missing as well. Every later key fails with err 7 and its own line. An
    // empty file fails like a missing one. A buildphase of 16 zero-padded digits is read as 2,
    // while 17 digits are refused. A productversion of 33 characters is logged but still gives
    // success.
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      unlink(version.c_str());
      if (c.keys) {
        // The mode is applied at creation, so the reader sees the case's permission bits.
        ASSERT_TRUE(sandbox::WriteFile(version, KeyLines(*c.keys), c.mode));
      }

      // The same untouched-record check as in CheckSysCase: a failure before the validity test
      // must not write any byte.
      PatchVersion rec;
      memset(&rec, 0x5A, sizeof rec);
      PatchVersion untouched = rec;
      int err = -77;
      size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(UPDTGetPatchVersion(kPackageDir, &rec, &err), c.result);
      // Success must leave the -77 in err.
      EXPECT_EQ(err, c.result == 0 ? -77 : c.err);
      if (c.log.empty()) {
        EXPECT_EQ(Texts(mark), "");
      } else {
        EXPECT_EQ(CountSince(mark, "updater_util.c:% " + c.log), 1) << Texts(mark);
      }
      // "bad buildnumber" is the one failure that comes after every key was read, so the record
      // still holds those values.
      bool filled = c.result == 0 || c.log.find("bad buildnumber") != std::string::npos;
      if (!filled) {
        EXPECT_EQ(memcmp(&rec, &untouched, sizeof rec), 0);
        continue;
      }
      // This is built from the case's own keys with nullopt entries dropped. operator[] yields ""
      // for a missing key, so "no productversion" expects an empty productVersion.
      std::map<std::string, std::string> k;
      for (const auto &kv : *c.keys)
        if (kv.second) k[kv.first] = *kv.second;
      EXPECT_EQ(rec.unique, k["unique"]);
      // A value longer than 32 characters is dropped, leaving the field empty.
      EXPECT_EQ(rec.productVersion, k["productversion"].size() <= 32 ? k["productversion"] : "");
      EXPECT_EQ(rec.major, std::stoi(k["majorversion"]));
      EXPECT_EQ(rec.minor, std::stoi(k["minorversion"]));
      // Every filled case has a buildphase that reads as 2, the zero-padded "0000000000000002"
      // included.
      EXPECT_EQ(rec.buildPhase, 2);
      EXPECT_EQ(rec.buildNumber, std::stoi(k["buildnumber"]));
      // For example, 7 and 1 give 701; major 0 with minor 99 gives 99, the value the refusal logs.
      EXPECT_EQ(rec.versionNumber, rec.major * 100 + rec.minor % 100);
      EXPECT_EQ(rec.extractSize, 5000000000LL);  // all 64 bits
      EXPECT_EQ(rec.packageExtractSize, 1024);
      EXPECT_EQ(rec.indexdbExtractSize, 2048);
      EXPECT_EQ(rec.varkhdpackImgExtractSize, 4096);
    }

    // A directory named VERSION is no regular file.
    unlink(version.c_str());
    // The directory stands where the file is looked for. Refusing it with err 7 shows that the
    // reader does not just open the name.
    ASSERT_EQ(mkdir(version.c_str(), 0755), 0);
    PatchVersion rec = {};
    int err = 0;
    EXPECT_EQ(UPDTGetPatchVersion(kPackageDir, &rec, &err), -1);
    EXPECT_EQ(err, 7);
  });
}

// The sizes are base-10 conversions that stop at the first non-digit; a
// text without a number is no size (-1), never 0 KiB.
TEST(PatchVersionReader, SizeWithoutNumberIsNoSize) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    const std::string version = std::string(kPackageDir) + "/VERSION";
    // Worked conversions: " +12" gives 12, "12abc" stops at the letter and gives 12, "-10240"
    // stays negative, and "abc", " " and "-" contain no digits and give -1. A value beyond the
    // 64-bit range gives INT64_MAX.
    struct Case {
      const char *text;
      int64_t size;
    } cases[] = {
        {"1024", 1024}, {" +12", 12},       {"12abc", 12},
        {"0", 0},       {"-10240", -10240}, {"abc", -1},
        {" ", -1},      {"-", -1},          {"99999999999999999999", INT64_MAX},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      // All four size keys get the same text, so each size field is held to the same expectation.
      ASSERT_TRUE(sandbox::WriteFile(
          version, KeyLines(With(kPatchVersion, {{"extractsize", c.text},
                                                 {"packageextractsize", c.text},
                                                 {"indexdbextractsize", c.text},
                                                 {"varkhdpackimgextractsize", c.text}}))));
      PatchVersion rec = {};
      int err = 0;
      // No size text makes the reader fail, -1 included: a size without a number is a value, not
      // an error.
      ASSERT_EQ(UPDTGetPatchVersion(kPackageDir, &rec, &err), 0);
      EXPECT_EQ(rec.extractSize, c.size);
      EXPECT_EQ(rec.packageExtractSize, c.size);
      EXPECT_EQ(rec.indexdbExtractSize, c.size);
      EXPECT_EQ(rec.varkhdpackImgExtractSize, c.size);
    }
  });
}

// A directory so long that "<dir>/VERSION" does not fit the path buffer is
// refused; the cut path would name another file.
TEST(PatchVersionReader, DirectoryTooLongForThePathIsRefused) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    // The components have 250, 240 and (added below) 10 characters, each under 255, so the
    // directories can be created. "/tmp/" plus the two components and their slashes makes 497
    // characters, and the 'c' run brings the total to 507.
    std::string dir = "/tmp/" + std::string(250, 'a') + "/" + std::string(240, 'b') + "/";
    dir += std::string(507 - dir.size(), 'c');
    ASSERT_EQ(dir.size(), 507u);
    // "<dir>/VERSION" has 515 characters; its first 511 are "<dir>/VER".
    ASSERT_TRUE(sandbox::WriteFile(dir + "/VER", KeyLines(kPatchVersion)));
    PatchVersion rec = {};
    int err = 0;
    EXPECT_EQ(UPDTGetPatchVersion(dir.c_str(), &rec, &err), -1);
    EXPECT_EQ(err, 7);

    // The same file under its full name is read.
    ASSERT_TRUE(sandbox::WriteFile(kPackageDir + std::string("/VERSION"), KeyLines(kPatchVersion)));
    EXPECT_EQ(UPDTGetPatchVersion(kPackageDir, &rec, &err), 0);
  });
}

TEST(VersionRecords, NullArgumentsAreRefused) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    SysVersion sys = {};
    PatchVersion patch = {};
    int err = -77;
    size_t mark = sandbox::SyslogMark();
    // Each of the three arguments is tried as null in turn, with the other two valid, for both
    // readers.
    EXPECT_EQ(UPDTGetSysVersion(nullptr, &sys, &err), -1);
    EXPECT_EQ(UPDTGetSysVersion("/", nullptr, &err), -1);
    EXPECT_EQ(UPDTGetSysVersion("/", &sys, nullptr), -1);
    EXPECT_EQ(UPDTGetPatchVersion(nullptr, &patch, &err), -1);
    EXPECT_EQ(UPDTGetPatchVersion(kPackageDir, nullptr, &err), -1);
    EXPECT_EQ(UPDTGetPatchVersion(kPackageDir, &patch, nullptr), -1);
    // The six reader refusals each log "bad parameters" once from updater_util.c.
    EXPECT_EQ(CountSince(mark, "updater_util.c:% bad parameters"), 6) << Texts(mark);
    mark = sandbox::SyslogMark();
    EXPECT_EQ(UPDTCheckVersion(nullptr, &patch, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, nullptr, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 0, nullptr), -1);
    // The gate logs its own three refusals from updater.c.
    EXPECT_EQ(CountSince(mark, "updater.c:% bad parameters"), 3) << Texts(mark);
    // Calls that were handed a valid err but refused another argument leave it untouched: err
    // still holds -77 after all nine calls.
    EXPECT_EQ(err, -77);
  });
}

// ---------------------------------------------------------------------------
// The version gate

struct Installed {
  // These become the SysVersion fields. phase appears in the update log only when product is
  // empty.
  int major, minor, phase, build;
  const char *product;
};
struct Package {
  // A package has no minor version of its own: MakePatch sets it to 0.
  int major, build;
  const char *product;
};

// versionNumber is derived the same way the reader derives it, so {4, 3, ...} gives 403, the value
// the gate logs as orgWYMVersion.
SysVersion MakeSys(const Installed &i) {
  SysVersion s = {};
  s.major = i.major;
  s.minor = i.minor;
  s.versionNumber = i.major * 100 + i.minor % 100;
  s.buildNumber = i.build;
  s.buildPhase = i.phase;
  // snprintf cuts a product that is too long to fit the field and always ends the string.
  snprintf(s.productVersion, sizeof s.productVersion, "%s", i.product);
  snprintf(s.unique, sizeof s.unique, "vark_x86_ds3615xs");
  snprintf(s.osName, sizeof s.osName, "WYM");
  return s;
}

// With minor 0, versionNumber is major * 100, e.g. 700 for 7. buildPhase and the sizes stay 0.
PatchVersion MakePatch(const Package &p) {
  PatchVersion v = {};
  v.major = p.major;
  v.minor = 0;
  v.versionNumber = p.major * 100;
  v.buildNumber = p.build;
  snprintf(v.productVersion, sizeof v.productVersion, "%s", p.product);
  snprintf(v.unique, sizeof v.unique, "vark_x86_ds3615xs");
  return v;
}

TEST(VersionGate, InstalledAndPackagePairs) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      Installed inst;
      Package pkg;
      // These are passed as the gate's third and fourth arguments, skip first.
      int skip, allow;
      int err;              // 0: passes
      std::string message;  // refusal text in the message file; "" none
      std::string syslog;   // pattern of a line the gate logs
      std::string log;      // update-log text; "" none
    } cases[] = {
        // 13: a major version of 1 or below, before anything else.
        {"installed major 1",
         {1, 0, 0, 8000, "1.0"},
         {7, 9000, "7.0"},
         0,
         0,
         13,
         "",
         "orgMajorVersion=1, patch version: 7",
         ""},
        {"installed major 1, old build",
         {1, 0, 0, 3000, ""},
         {7, 9000, "7.0"},
         0,
         0,
         13,
         "",
         "orgMajorVersion=1, patch version: 7",
         ""},
        {"package major 1",
         {6, 2, 0, 7321, "6.2"},
         {1, 9000, "1.0"},
         1,
         1,
         13,
         "",
         "orgMajorVersion=6, patch version: 1",
         ""},
        {"installed major 0",
         {0, 0, 0, 7321, ""},
         {7, 9000, "7.0"},
         0,
         0,
         13,
         "",
         "orgMajorVersion=0, patch version: 7",
         ""},
        // 20: the installed build needs an intermediate version first.
        {"version 200",
         {2, 0, 0, 1000, ""},
         {7, 9000, "7.0"},
         0,
         0,
         20,
         "Please upgrade to WYM 2.1 first.",
         "orgWYMVersion=200",
         ""},
        {"version 201",
         {2, 1, 0, 1000, ""},
         {7, 9000, "7.0"},
         0,
         0,
         20,
         "Please upgrade to WYM 4.3 first.",
         "orgWYMVersion=201",
         ""},
        {"version 402",
         {4, 2, 0, 3000, ""},
         {7, 9000, "7.0"},
         0,
         0,
         20,
         "Please upgrade to WYM 4.3 first.",
         "orgWYMVersion=402",
         ""},
        {"version 403",
         {4, 3, 0, 3800, ""},
         {7, 9000, "7.0"},
         0,
         0,
         20,
         "Please upgrade to WYM 5.0 first.",
         "orgWYMVersion=403",
         ""},
        {"version 499",
         {4, 99, 0, 4000, ""},
         {7, 9000, "7.0"},
         0,
         0,
         20,
         "Please upgrade to WYM 5.0 first.",
         "orgWYMVersion=499",
         ""},
        {"build 5564",
         {5, 0, 0, 5564, ""},
         {7, 9000, "7.0"},
         0,
         0,
         20,
         "Please upgrade to WYM 5.2-5565 first.",
         "orgWYMVersion=500",
         ""},
        {"build 5565",
         {5, 2, 0, 5565, "5.2"},
         {7, 9000, "7.0"},
         0,
         0,
         20,
         "Please upgrade to WYM 6.0-7321 first.",
         "orgWYMVersion=502",
         ""},
        {"build 7320",
         {6, 2, 0, 7320, "6.2"},
         {7, 9000, "7.0"},
         0,
         0,
         20,
         "Please upgrade to WYM 6.0-7321 first.",
         "orgWYMVersion=602",
         ""},
        // ... even when the package is older: the build order is not reached.
        {"build 7000, older package",
         {6, 0, 0, 7000, "6.0"},
         {7, 100, "7.0"},
         0,
         0,
         20,
         "Please upgrade to WYM 6.0-7321 first.",
         "orgWYMVersion=600",
         ""},
        {"build 7320, same build allowed",
         {6, 2, 0, 7320, "6.2"},
         {7, 7320, "7.0"},
         0,
         1,
         20,
         "Please upgrade to WYM 6.0-7321 first.",
         "orgWYMVersion=602",
         ""},
        // Skipping the upgrade path: straight to the build order.
        {"build 7320, path skipped",
         {6, 2, 0, 7320, "6.2"},
         {7, 9000, "7.0"},
         1,
         0,
         0,
         "",
         "orgBuildNumber = 7320, newBuildNumber=9000",
         "Upgrade from version 6.2.7320 to version 7.0.9000"},
        {"version 200, path skipped",
         {2, 0, 0, 1000, ""},
         {7, 9000, "7.0"},
         1,
         0,
         0,
         "",
         "orgBuildNumber = 1000, newBuildNumber=9000",
         "Upgrade from version 2.0.0.1000 to version 7.0.9000"},
        // 10: the build order.
        {"build 7321, same build",
         {6, 2, 0, 7321, "6.2"},
         {7, 7321, "7.0"},
         0,
         0,
         10,
         "",
         "orgBuildNumber = 7321, newBuildNumber=7321",
         ""},
        {"same build allowed",
         {6, 2, 0, 7321, "6.2"},
         {7, 7321, "7.0"},
         0,
         1,
         0,
         "",
         "orgBuildNumber = 7321, newBuildNumber=7321",
         "Upgrade from version 6.2.7321 to version 7.0.7321"},
        {"same build, path skipped",
         {6, 2, 0, 7321, "6.2"},
         {7, 7321, "7.0"},
         1,
         0,
         0,
         "",
         "orgBuildNumber = 7321, newBuildNumber=7321",
         "Upgrade from version 6.2.7321 to version 7.0.7321"},
        {"older package, both flags",
         {6, 2, 0, 7321, "6.2"},
         {7, 7320, "7.0"},
         1,
         1,
         10,
         "",
         "orgBuildNumber = 7321, newBuildNumber=7320",
         ""},
        {"newer package",
         {6, 2, 0, 7321, "6.2"},
         {7, 7322, "7.0"},
         0,
         0,
         0,
         "",
         "orgBuildNumber = 7321, newBuildNumber=7322",
         "Upgrade from version 6.2.7321 to version 7.0.7322"},
        // Without a product version the installed system is named by four
        // numbers.
        {"no product version",
         {6, 2, 3, 7321, ""},
         {7, 42218, "7.1"},
         0,
         0,
         0,
         "",
         "orgBuildNumber = 7321, newBuildNumber=42218",
         "Upgrade from version 6.2.3.7321 to version 7.1.42218"},
        {"no product version on either",
         {6, 2, 0, 7321, ""},
         {7, 42218, ""},
         0,
         0,
         0,
         "",
         "orgBuildNumber = 7321, newBuildNumber=42218",
         "Upgrade from version 6.2.0.7321 to version .42218"},
    };
    // Order shown by the table. First comes 13, a major version of 1 or below on either side,
    // which wins over both flags. Next comes 20, unless skip is set: version 200 asks for 2.1; 201
    // through 402 ask for 4.3; 403 through 499 ask for 5.0; 500 with build 5564 asks for 5.2-5565;
    // and builds 5565 through 7320 ask for 6.0-7321. Last comes 10: an equal build needs allow,
    // and an older build is always refused.
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      // The message file and update log are removed first, so the absence checks reflect this call
      // only.
      unlink("/tmp/update.message");
      unlink("/var/log/varkupdate.log");
      SysVersion inst = MakeSys(c.inst);
      PatchVersion pkg = MakePatch(c.pkg);
      int err = -77;
      size_t mark = sandbox::SyslogMark();
      // A nonzero expected err means the result is -1; zero means the result is 0 and err stays
      // -77.
      EXPECT_EQ(UPDTCheckVersion(&inst, &pkg, c.skip, c.allow, &err), c.err ? -1 : 0);
      EXPECT_EQ(err, c.err ? c.err : -77);
      // Every case, passing or refused, logs its one deciding line exactly once.
      EXPECT_EQ(CountSince(mark, "updater.c:% " + c.syslog), 1) << Texts(mark);
      if (c.message.empty()) {
        EXPECT_FALSE(sandbox::Exists("/tmp/update.message"));
      } else {
        // The file was removed before the call, so it must hold only the single extramsg line.
        EXPECT_EQ(sandbox::ReadFile("/tmp/update.message"),
                  std::optional<std::string>("extramsg=\"" + c.message + "\"\n"));
      }
      std::optional<std::string> log = sandbox::ReadFile("/var/log/varkupdate.log");
      if (c.log.empty()) {
        // The streamed *log is evaluated only when the check fails, that is when the log exists,
        // so it never dereferences an empty optional.
        EXPECT_FALSE(log.has_value()) << *log;
      } else {
        ASSERT_TRUE(log.has_value());
        // Like matches the whole file, so the log must hold exactly one line: a date-time prefix,
        // a tab and the text. The installed side reads as product.build when a product is set, and
        // as major.minor.phase.build otherwise; an empty package product leaves only ".build".
        EXPECT_TRUE(pattern::Like(*log, "####/##/## ##:##:##\t" + c.log + "\n")) << *log;
      }
    }
  });
}

// The refusal text replaces an earlier one and keeps other lines; a message
// file that cannot be written is logged and changes nothing in the result.
TEST(VersionGate, MessageFileWrites) {
  sandbox::Appliance a;
  // The file starts with another key and with an earlier extramsg, so the write must replace one
  // line and keep the other.
  a.AddFile("/tmp/update.message", "other=\"1\"\nextramsg=\"Insufficient capacity\"\n");
  sandbox::Run(a, [] {
    SysVersion inst = MakeSys({2, 0, 0, 1000, ""});
    PatchVersion pkg = MakePatch({7, 9000, "7.0"});
    int err = 0;
    EXPECT_EQ(UPDTCheckVersion(&inst, &pkg, 0, 0, &err), -1);
    EXPECT_EQ(err, 20);
    // The earlier extramsg is replaced in place and the other line keeps its position.
    EXPECT_EQ(
        sandbox::ReadFile("/tmp/update.message"),
        std::optional<std::string>("other=\"1\"\nextramsg=\"Please upgrade to WYM 2.1 first.\"\n"));

    // A directory that holds something stands at the name.
    ASSERT_EQ(unlink("/tmp/update.message"), 0);
    // A directory that holds a file stands at the name, so it can neither be removed nor replaced
    // by a regular file there.
    ASSERT_EQ(mkdir("/tmp/update.message", 0755), 0);
    ASSERT_TRUE(sandbox::WriteFile("/tmp/update.message/inside", "x"));
    size_t mark = sandbox::SyslogMark();
    err = 0;
    // The result and err are the same as when the write succeeded.
    EXPECT_EQ(UPDTCheckVersion(&inst, &pkg, 0, 0, &err), -1);
    EXPECT_EQ(err, 20);
    // The failed write is logged exactly once.
    EXPECT_EQ(CountSince(mark, "updater.c:% Failed to QUELBFileSetKeyValue[0x0900 *.c:%]"), 1)
        << Texts(mark);
  });
}

}  // namespace
