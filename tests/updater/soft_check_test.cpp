// Mode -p, the pre-update compatibility check, end to end: the real updater
// run with -p in the sandbox appliance against real volumes, a real volume
// table, LUN configuration files, package markers and strings files; every
// case compares the reason file byte for byte and the exit status.
#include "updater/soft_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox/pattern.h"
#include "tests/sandbox/planted.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/unlink_hook.h"
#include "tests/updater/without_proc.h"
#include "updater/settings.h"

namespace {

// Directory that ApplianceFor fills with the package's VERSION file and its
// texts/<language>/strings files; the updater is run from here.
constexpr const char kPackageDir[] = "/var/upd@te";
// Given to RunOptions.path for program runs, and copied into gProgramPath by the cases that call
// UPDTSoftCheck in-process.
constexpr const char kProgram[] = "/var/upd@te/updater";
// ApplianceFor writes one line per volume whose location is not nullptr; the iSCSI cases show that
// a volume absent from this table is not looked at.
constexpr const char kVolumeTab[] = "/run/varkstorage/volumetab";
// 1 << 20 = 1048576 bytes.
constexpr uint64_t kMiB = 1 << 20;
// 100 * kMiB = 104857600; the cases around it show that exactly this amount still blocks and one
// page more passes.
constexpr uint64_t kNearlyFull = 104857600;  // bytes available at which LUNs block
// ApplianceFor gives a volume that gets a LUN file one extra page, so that after the file's block
// is used, exactly Vol::free bytes remain available.
constexpr uint64_t kPage = 4096;             // tmpfs block

// Either LUN file path, relative to a mount point, is enough for the check to see LUNs; the
// IscsiTrg and IscsiLun cases each place only one of them.
constexpr const char kIscsiTrg[] = "@iSCSITrg/iscsi_lun.conf";
constexpr const char kIscsiLun[] = "@iSCSI/LUN/iscsi_lun.conf";
// Two bracketed section headers; LunConfWithoutSectionsPasses shows that a file without an
// uncommented header line does not count as holding LUNs.
constexpr const char kLunSections[] = "[iSCSI_LUN1]\nname=lun1\n[iSCSI_LUN2]\nname=lun2\n";

// The LDAP server's service configuration files.
constexpr const char kLdapBase[] = "/usr/vark/etc/varkservice.d/ldap-server.cfg";
// The HaLdap...ByOverride cases show that this file's auto_start wins over the base file's, in
// both directions.
constexpr const char kLdapOverride[] = "/usr/vark/etc/varkservice.override/ldap-server.cfg";
// Base file with auto_start "yes" and the required init_job_map.
constexpr const char kLdapOn[] =
    "{\n  \"service_name\": \"ldap-server\",\n  \"auto_start\": \"yes\",\n"
    "  \"init_job_map\": { \"upstart\": [ \"slapd\" ] }\n}\n";
// Same shape with auto_start "no"; HaLdapDisabledPasses shows it does not block.
constexpr const char kLdapOff[] =
    "{ \"auto_start\": \"no\", \"init_job_map\": { \"upstart\": [ \"slapd\" ] } }\n";
// auto_start "pause"; HaLdapPausedBlocks shows it blocks just like "yes".
constexpr const char kLdapPaused[] =
    "{ \"auto_start\": \"pause\", \"init_job_map\": { \"upstart\": [ \"slapd\" ] } }\n";
// Without the required "init_job_map" the base file is no configuration.
constexpr const char kLdapInvalid[] = "{ \"auto_start\": \"yes\" }\n";

// The strings file's texts in English and French.
constexpr const char kTemplate[] = "Update to <b>%s</b> first.";
// These English texts are what the expected reasons embed, so changing one changes many
// expectations.
constexpr const char kFullDesc[] = "Not enough space on the volume.";
constexpr const char kLdapDesc[] = "Disable the LDAP server first.";
constexpr const char kIncompatibleDesc[] = "Incompatible packages:";
constexpr const char kNeverDesc[] = "Packages no longer supported:";

using Keys = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Written in this order to texts/enu/strings; With keeps the order, so a variant differs only in
// the keys it changes.
const Keys kEnu = {{"not_enough_version", kTemplate},
                   {"full_volume_desc", kFullDesc},
                   {"ldap_with_vha_desc", kLdapDesc},
                   {"incompatible_desc", kIncompatibleDesc},
                   {"never_support_desc", kNeverDesc}};
// French texts, placed under "fra" or "francai" by the language cases.
const Keys kFra = {{"not_enough_version", "Installez d'abord <b>%s</b>."},
                   {"full_volume_desc", "Volume presque plein."},
                   {"ldap_with_vha_desc", "Desactivez le serveur LDAP."},
                   {"incompatible_desc", "Paquets incompatibles :"},
                   {"never_support_desc", "Paquets abandonnes :"}};

// base with the keys of change replaced (nullopt: removed), in base's order.
Keys With(Keys base, const Keys &change) {
  // Every key in base whose name matches a change gets its value; a change naming a key that base
  // lacks is ignored. A nullopt value stays in the vector and ApplianceFor skips it, so the key is
  // absent from the strings file.
  for (const auto &c : change)
    for (auto &kv : base)
      if (kv.first == c.first) kv.second = c.second;
  // base is taken by value, so kEnu and kFra are never altered by a case.
  return base;
}

// The reason file as the check writes it.
std::string Reason(const char *canContinue, const std::string &reason) {
  // Keys come in the order can_continue, reason, each ending in a newline; Reason("yes", "") gives
  // "can_continue=yes\nreason=\n", which is kNoReason. Comparisons are byte for byte, so this
  // order is part of every expectation.
  return "can_continue=" + std::string(canContinue) + "\nreason=" + reason + "\n";
}

std::string Item(const std::string &name) {
  // The name is inserted as given; callers pass already escaped display names such as "Notes &amp;
  // Tasks".
  return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// A volume laid out with exactly `free` bytes available to the check.
struct Vol {
  // Also the path the reason names in brackets when this volume blocks.
  std::string mountPoint;
  // 64 MiB is far above kNearlyFull's neighbourhood and any default need, so a volume left at the
  // default never blocks or informs.
  uint64_t free = 64 * kMiB;
  // Joined to the mount point with "/", for example "/volume1/@iSCSITrg/iscsi_lun.conf".
  const char *lunConf = nullptr;  // below the mount point; nullptr: none
  // Ignored unless lunConf is set.
  const char *lunContent = kLunSections;
  // Written as the fifth column of the volume table line; "loc-usb" makes the volume external, and
  // nullptr leaves it out of the table.
  const char *location = "loc-internal";  // in the volume table; nullptr: not listed there
  // ReadOnlyInternalVolumeIsNotListed shows a read-only volume is not counted as internal by the
  // room check.
  bool readOnly = false;
};

// kActive and kPassive both set support_ha and runha; only kActive also creates
// /tmp/ha_role_active.
enum class Ha { kNone, kActive, kPassive };

// One case: the appliance to build and what the run must leave behind. The defaults describe
// system 6.2 build 42218 with no HA, packages or volumes, a 7.1 package with English strings, run
// with -p, expecting status 0 and no reason file unless reason is set.
struct Check {
  // Used as the gtest parameter name, so each must be unique and made only of letters, digits and
  // underscores.
  const char *name = "";
  // The installed system.
  const char *major = "6";
  const char *minor = "2";
  // 42218 is above 7321 and 15016, the builds at which the old-version and HA LDAP cases change
  // outcome, so by default neither of those checks blocks.
  int build = 42218;
  // When set, it replaces "WYM" before the step in the old-version reason, HTML-escaped as
  // OsNameIsEscaped shows.
  const char *osName = nullptr;  // nullptr: no "os_name" ("WYM")
  // false leaves every version key out, which InstalledVersionUnreadable uses to make the check
  // fail before a verdict.
  bool systemVersion = true;
  Ha ha = Ha::kNone;
  // The LDAP server's service configuration: base and override files
  // (nullptr: none).
  const char *ldap = nullptr;
  // Written only when set; its keys override the base file's.
  const char *ldapOverride = nullptr;
  // Each id gets an empty regular file at /var/packages/<id>/enabled.
  std::vector<const char *> enabled;     // package ids with an "enabled" marker
  // Each id gets a directory at that path instead, which MarkerThatIsNoRegularFileDoesNotCount
  // shows is not taken as enabled.
  std::vector<const char *> markerDirs;  // package ids whose "enabled" is a directory
  std::vector<Vol> volumes;
  // The package.
  bool packageVersion = true;
  // Kept as text so corrupt values reach VERSION verbatim; the room cases show that twice this
  // many KiB must be strictly less than a volume's free space.
  const char *packageExtractSize = "1024";
  // Language directory to keys; an empty vector writes no strings file at all.
  std::vector<std::pair<std::string, Keys>> strings = {{"enu", kEnu}};
  std::vector<std::string> args = {"-p"};
  // The reason file before and after the run (nullopt: none).
  std::optional<std::string> before;
  int status = 0;
  // nullopt: the run must leave no reason file, even if before placed one.
  std::optional<std::string> reason;
  std::vector<std::string> logs;    // patterns every one of which some line matches
  std::vector<std::string> noLogs;  // patterns no line matches
};

// gtest prints a parameter with this, so a failure shows the case name instead of the struct's
// bytes.
void PrintTo(const Check &c, std::ostream *os) { *os << c.name; }

// Only describes files, volumes and keys; nothing exists until sandbox::Run builds the appliance.
sandbox::Appliance ApplianceFor(const Check &c) {
  sandbox::Appliance a;
  // Same value as the package's "unique" key below, so the package matches the system it is
  // checked on.
  a.SetVarkinfo("unique", "vark_x86_test");
  if (c.osName) a.SetVarkinfo("os_name", c.osName);
  if (c.systemVersion) {
    a.SetVersion("majorversion", c.major);
    a.SetVersion("minorversion", c.minor);
    a.SetVersion("buildphase", "0");
    // Composed from the same fields, for example "6.2".
    a.SetVersion("productversion", std::string(c.major) + "." + c.minor);
    a.SetVersion("buildnumber", std::to_string(c.build));
  }
  if (c.ha != Ha::kNone) {
    a.SetVarkinfo("support_ha", "yes");
    // Both the varkinfo and the etc varkinfo keys are set for any HA case; the role file alone
    // then separates active from passive.
    a.SetEtcVarkinfo("runha", "yes");
    if (c.ha == Ha::kActive) a.AddFile("/tmp/ha_role_active", "");
  }
  if (c.ldap) a.AddFile(kLdapBase, c.ldap);
  if (c.ldapOverride) a.AddFile(kLdapOverride, c.ldapOverride);
  for (const char *id : c.enabled) a.AddFile(std::string("/var/packages/") + id + "/enabled", "");
  for (const char *id : c.markerDirs) a.AddDir(std::string("/var/packages/") + id + "/enabled");

  std::string table;
  // Counts only listed volumes, so device names run volume_1, volume_2 and so on in listing order
  // whatever the mount points are called.
  int n = 0;
  for (const Vol &v : c.volumes) {
    // A LUN file takes one tmpfs page, so that page is added here; for kNearlyFull the volume gets
    // 104857600 + 4096 bytes and holds 104857600 available after the file. The test body asserts
    // this before running.
    sandbox::Volume vol{v.mountPoint, v.free + (v.lunConf ? kPage : 0)};
    vol.read_only = v.readOnly;
    a.AddVolume(vol);
    if (v.lunConf) a.AddFile(v.mountPoint + "/" + v.lunConf, v.lunContent);
    if (v.location)
      table += "/dev/vg1/volume_" + std::to_string(++n) + " " + v.mountPoint + " normal none " +
               v.location + " cnr-internal\n";
  }
  // With no listed volume there is no volume table at all, not an empty one.
  if (!table.empty()) a.AddFile(kVolumeTab, table);

  // The package directory always exists, even when VERSION is left out.
  a.AddDir(kPackageDir);
  if (c.packageVersion) {
    const std::string version = std::string(kPackageDir) + "/VERSION";
    // The package is 7.1 build 50000; only packageextractsize varies per case.
    const Keys keys = {{"unique", "vark_x86_test"},   {"majorversion", "7"},
                       {"minorversion", "1"},         {"buildphase", "0"},
                       {"productversion", "7.1"},     {"buildnumber", "50000"},
                       {"extractsize", "1024"},       {"packageextractsize", c.packageExtractSize},
                       {"indexdbextractsize", "100"}, {"varkhdpackimgextractsize", "100"}};
    // Every value in this list is set, so dereferencing is valid here.
    for (const auto &kv : keys) a.SetKey(version, kv.first, *kv.second);
  }
  for (const auto &s : c.strings) {
    const std::string strings = std::string(kPackageDir) + "/texts/" + s.first + "/strings";
    // Keys whose value is nullopt are skipped, which is how With removes a key.
    for (const auto &kv : s.second)
      if (kv.second) a.SetKey(strings, kv.first, *kv.second);
  }
  // kReasonFile holds before's text as the run starts, so cases can see whether the check
  // replaces, removes or leaves it.
  if (c.before) a.AddFile(kReasonFile, *c.before);
  return a;
}

// Runs "updater <args>" from the package directory.
sandbox::RunResult RunCheck(const std::vector<std::string> &args) {
  // Only the program path is set; each case's arguments are passed unchanged.
  sandbox::RunOptions o;
  o.path = kProgram;
  return sandbox::RunUpdater(args, o);
}

// Number of syslog texts of this run that pattern::Like matches with pat; cases require at least
// one for each logs entry and none for each noLogs entry.
int CountSyslog(const sandbox::RunResult &r, const std::string &pat) {
  int n = 0;
  for (const std::string &t : r.SyslogTexts()) n += pattern::Like(t, pat) ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

const std::string kNoReason = Reason("yes", "");
// Room description followed by "<br>", the whole reason of an informing room verdict.
const std::string kFullSpace = std::string(kFullDesc) + "<br>";
// Its counts, one internal and no external volume, fit only the single-internal-volume cases that
// use it.
const char kSpaceFound[] =
    "updater_util.c:% [CheckPackageSizeFullVolume] Find [1] internal volume, external volume "
    "count= [0]";
// err=0 means the room check found enough; it is also logged when there are no volumes at all.
const char kSpaceOk[] = "updater_util.c:% CheckPackageSizeFullVolume, err=0";
const char kSpaceShort[] = "updater_util.c:% CheckPackageSizeFullVolume, err=-1";
// Logged when the check only informs, as with incompatible packages or too little room.
const char kInform[] = "updater_util.c:% Inform user or block update flow";
const char kIscsiHard[] =
    "updater_util.c:% Failed to pass free volume space hard check for iSCSI LUN updater.";

// target is "<os name> <step>", put inside the template's <b> tags; can_continue is "no" because
// an old system blocks.
std::string Old(const std::string &target) {
  return Reason("no", "Update to <b>" + target + "</b> first.");
}
// Description, "<br>", then the mount path in brackets, with can_continue "no".
std::string Iscsi(const std::string &mountPath) {
  return Reason("no", std::string(kFullDesc) + "<br>[" + mountPath + "]");
}

// c is reset to {} before each case so no field carries over from the previous one; push_back
// copies it into the table.
std::vector<Check> Checks() {
  std::vector<Check> v;
  Check c;

  // Nothing to report.
  c = {};
  // With no volumes the room check still runs and logs err=0 without any "Find [" line, and
  // nothing informs.
  c.name = "NothingToReport";
  c.reason = kNoReason;
  c.logs = {kSpaceOk};
  c.noLogs = {"*Find [*", kInform, "*Failed*"};
  v.push_back(c);

  c = {};
  // The stale file has other keys in another order; only kNoReason may remain, so the file is
  // rewritten whole and no key survives.
  c.name = "StaleReasonFileIsReplacedWhole";
  c.before = "reason=\"old reason\"\ncan_continue=\"no\"\nother=\"kept?\"\n";
  c.reason = kNoReason;
  v.push_back(c);

  // ---- Installed system too old: blocks, the template names the step.
  struct Step {
    // Each row maps an installed system to the step it must reach first: 2.0 needs 2.1, 2.1 to 4.2
    // need 4.3, 4.3 to 4.99 need 5.0, build 5564 needs 5.2-5565, and builds 5565 to 7320 need
    // 6.0-7321.
    const char *name;
    const char *major;
    const char *minor;
    int build;
    const char *step;
  } steps[] = {
      {"OldVersion200Gives21", "2", "0", 7000, "2.1"},
      {"OldVersion200Build7320Gives21", "2", "0", 7320, "2.1"},
      {"OldVersion201Gives43", "2", "1", 7000, "4.3"},
      {"OldVersion402Gives43", "4", "2", 7000, "4.3"},
      {"OldVersion403Gives50", "4", "3", 7000, "5.0"},
      {"OldVersion499Gives50", "4", "99", 7000, "5.0"},
      {"OldBuild5564Gives52", "5", "0", 5564, "5.2-5565"},
      {"OldBuild5565Gives60", "5", "2", 5565, "6.0-7321"},
      {"OldBuild7320Gives60", "6", "0", 7320, "6.0-7321"},
  };
  for (const Step &s : steps) {
    c = {};
    c.name = s.name;
    c.major = s.major;
    c.minor = s.minor;
    c.build = s.build;
    // 62 is the status that every blocking or informing case expects.
    c.status = 62;
    c.reason = Old(std::string("WYM ") + s.step);
    // The logged version number: for "4" and "99", 4 * 100 + 99 = 499; for "2" and "1", 201. The
    // modulo keeps minor to two digits.
    const int number = atoi(s.major) * 100 + atoi(s.minor) % 100;
    c.logs = {"updater_util.c:% orgWYMVersion=" + std::to_string(number),
              "updater_util.c:% Version not enough"};
    // An old system blocks before the room check runs.
    c.noLogs = {"*CheckPackageSizeFullVolume*"};
    v.push_back(c);
  }

  c = {};
  // 7321 passes, so 7320 is the last old build, and the version number is then not logged at all.
  c.name = "Build7321IsNotOld";
  c.build = 7321;
  c.reason = kNoReason;
  c.noLogs = {"*orgWYMVersion*"};
  v.push_back(c);

  c = {};
  // Each of & < > " ' becomes &amp; &lt; &gt; &quot; &#39; before the name goes into the reason.
  c.name = "OsNameIsEscaped";
  c.build = 7000;
  c.osName = "A&<>\"'";
  c.status = 62;
  c.reason = Old("A&amp;&lt;&gt;&quot;&#39; 6.0-7321");
  v.push_back(c);

  c = {};
  c.name = "OsNameIsUsed";
  c.build = 7000;
  c.osName = "VarkOS";
  c.status = 62;
  c.reason = Old("VarkOS 6.0-7321");
  v.push_back(c);

  c = {};
  // A template with no %s becomes the reason exactly as written.
  c.name = "TemplateWithoutConversionIsTakenAsItIs";
  c.build = 7000;
  c.strings = {{"enu", With(kEnu, {{"not_enough_version", "Update first."}})}};
  c.status = 62;
  c.reason = Reason("no", "Update first.");
  v.push_back(c);

  // The template is data: only its first %s is replaced, nothing is read
  // for the other conversions, and nothing is written through %n.
  c = {};
  // Only the first %s is replaced by the target; %n, %d, the second %s, %% and the width all stay
  // literally in the reason.
  c.name = "TemplateIsNeverAFormat";
  c.build = 7000;
  c.strings = {{"enu", With(kEnu, {{"not_enough_version", "%n%d to %s, not %s %s%% %999999s"}})}};
  c.status = 62;
  c.reason = Reason("no", "%n%d to WYM 6.0-7321, not %s %s%% %999999s");
  v.push_back(c);

  // Without its template the old system still blocks, with a plain reason.
  c = {};
  // Without the key the check still blocks with a fixed English sentence and logs the failed key
  // lookup.
  c.name = "TemplateMissingStillBlocks";
  c.build = 7000;
  c.strings = {{"enu", With(kEnu, {{"not_enough_version", std::nullopt}})}};
  c.status = 62;
  c.reason = Reason("no", "Please upgrade to WYM 6.0-7321 first.");
  c.logs = {"updater_util.c:% Failed to find key [0x2000 file_get_key_value.c:%]",
            "updater_util.c:% Version not enough"};
  v.push_back(c);

  c = {};
  // An empty template is treated like a missing one; a 5.0 build 5000 system gets the step
  // 5.2-5565.
  c.name = "TemplateEmptyStillBlocks";
  c.build = 5000;
  c.major = "5";
  c.minor = "0";
  c.strings = {{"enu", With(kEnu, {{"not_enough_version", ""}})}};
  c.status = 62;
  c.reason = Reason("no", "Please upgrade to WYM 5.2-5565 first.");
  v.push_back(c);

  c = {};
  // 511 'x' plus "%s" is 513 characters; the lookup fails with a different code and the fixed
  // sentence is used, with the os name still escaped.
  c.name = "TemplateTooLongStillBlocks";
  c.build = 7000;
  c.osName = "<X>";
  c.strings = {{"enu", With(kEnu, {{"not_enough_version", std::string(511, 'x') + "%s"}})}};
  c.status = 62;
  c.reason = Reason("no", "Please upgrade to &lt;X&gt; 6.0-7321 first.");
  c.logs = {"updater_util.c:% Failed to find key [0x0100 file_get_key_value.c:%]"};
  v.push_back(c);

  c = {};
  // 509 'x' plus "%s" is 511 characters, still accepted; the reason is the 509 'x' followed by the
  // target.
  c.name = "TemplateOf511CharactersIsUsed";
  c.build = 7000;
  c.strings = {{"enu", With(kEnu, {{"not_enough_version", std::string(509, 'x') + "%s"}})}};
  c.status = 62;
  c.reason = Reason("no", std::string(509, 'x') + "WYM 6.0-7321");
  v.push_back(c);

  // ---- iSCSI LUNs on a nearly full volume: blocks.
  c = {};
  // With exactly kNearlyFull available a volume holding LUNs blocks; the room check never runs.
  c.name = "IscsiTrgAtExactly100MiBBlocks";
  c.volumes = {{"/volume1", kNearlyFull, kIscsiTrg}};
  c.status = 62;
  c.reason = Iscsi("/volume1");
  c.logs = {"updater_util.c:% Out of free space for iSCSI LUN updater. root path: /volume1",
            kIscsiHard};
  c.noLogs = {"*CheckPackageSizeFullVolume*"};
  v.push_back(c);

  c = {};
  c.name = "IscsiLunAtExactly100MiBBlocks";
  c.volumes = {{"/volume1", kNearlyFull, kIscsiLun}};
  c.status = 62;
  c.reason = Iscsi("/volume1");
  v.push_back(c);

  c = {};
  c.name = "IscsiBelow100MiBBlocks";
  // One page below the limit blocks too.
  c.volumes = {{"/volume1", kNearlyFull - kPage, kIscsiTrg}};
  c.status = 62;
  c.reason = Iscsi("/volume1");
  v.push_back(c);

  c = {};
  // One page above the limit passes, and nothing about iSCSI is logged.
  c.name = "IscsiOnePageAbove100MiBPasses";
  c.volumes = {{"/volume1", kNearlyFull + kPage, kIscsiTrg}};
  c.reason = kNoReason;
  c.noLogs = {"*iSCSI*"};
  v.push_back(c);

  c = {};
  c.name = "LunConfWithoutSectionsPasses";
  // 16 pages free with an extract size of 4 leaves room (8 KiB needed, 64 KiB free), so only the
  // missing section header decides.
  c.volumes = {{"/volume1", kPage * 16, kIscsiTrg, "name=lun1\n# [commented]\n"}};
  c.packageExtractSize = "4";
  c.reason = kNoReason;
  v.push_back(c);

  c = {};
  c.name = "NearlyFullWithoutLunsPasses";
  // The same small volume without a LUN file passes too, so a nearly full volume alone does not
  // block.
  c.volumes = {{"/volume1", kPage * 16}};
  c.packageExtractSize = "4";
  c.reason = kNoReason;
  v.push_back(c);

  c = {};
  c.name = "IscsiFirstInVolumeOrderIsNamed";
  // /volume2 is listed first, yet /volume1 is named and /volume2 is never logged, so the check
  // does not follow the table's order.
  c.volumes = {{"/volume2", kNearlyFull, kIscsiTrg}, {"/volume1", kNearlyFull, kIscsiLun}};
  c.status = 62;
  c.reason = Iscsi("/volume1");
  c.noLogs = {"*root path: /volume2"};
  v.push_back(c);

  c = {};
  c.name = "IscsiSecondVolumeWhenTheFirstHasNoLuns";
  // A first volume without LUNs is passed over and the second one is reported.
  c.volumes = {{"/volume1", kNearlyFull}, {"/volume2", kNearlyFull, kIscsiTrg}};
  c.status = 62;
  c.reason = Iscsi("/volume2");
  v.push_back(c);

  c = {};
  c.name = "IscsiOnEunitVolumeBlocks";
  // A volume at "loc-eunit" is looked at like an internal one.
  c.volumes = {{"/volume3", kNearlyFull, kIscsiTrg, kLunSections, "loc-eunit"}};
  c.status = 62;
  c.reason = Iscsi("/volume3");
  v.push_back(c);

  c = {};
  c.name = "IscsiOnUsbVolumeIsNotLookedAt";
  c.volumes = {{"/volumeUSB1", kNearlyFull, kIscsiTrg, kLunSections, "loc-usb"}};
  c.reason = kNoReason;
  v.push_back(c);

  c = {};
  c.name = "IscsiOnVolumeOutsideTheTableIsNotLookedAt";
  // The volume exists and holds LUNs but is absent from the volume table, so it is not checked.
  c.volumes = {{"/volume1", kNearlyFull, kIscsiTrg, kLunSections, nullptr}};
  c.reason = kNoReason;
  v.push_back(c);

  c = {};
  c.name = "IscsiMountPathIsEscaped";
  // The bracketed mount path is escaped like every other inserted text.
  c.volumes = {{"/volumeUSB7<i>&'\"", kNearlyFull, kIscsiTrg}};
  c.status = 62;
  c.reason = Iscsi("/volumeUSB7&lt;i&gt;&amp;&#39;&quot;");
  v.push_back(c);

  c = {};
  c.name = "IscsiDescriptionMissing";
  // A missing description leaves only "<br>[/volume1]".
  c.volumes = {{"/volume1", kNearlyFull, kIscsiTrg}};
  c.strings = {{"enu", With(kEnu, {{"full_volume_desc", std::nullopt}})}};
  c.status = 62;
  c.reason = Reason("no", "<br>[/volume1]");
  c.logs = {"updater_util.c:% Failed to find key [0x2000 file_get_key_value.c:%]", kIscsiHard};
  v.push_back(c);

  // A piece that does not fit the reason's 512 bytes whole is left out,
  // never cut: the reason never ends inside a tag or the bracketed path.
  const struct {
    const char *name;
    // The reason holds at most 511 characters: 497 + 4 for "<br>" + 10 for "[/volume1]" is 511 and
    // fits; 500 + 4 = 504 fits but the path would need 514; 508 + 4 = 512 is too much, so only the
    // description stays.
    size_t length;  // of the description
    bool br;
    bool path;
  } iscsiFits[] = {{"IscsiDescriptionOf508KeepsOnlyIt", 508, false, false},
                   {"IscsiDescriptionOf500LeavesOutThePath", 500, true, false},
                   {"IscsiDescriptionOf497FitsExactly", 497, true, true}};
  for (const auto &f : iscsiFits) {
    const std::string desc(f.length, 'd');
    c = {};
    c.name = f.name;
    c.volumes = {{"/volume1", kNearlyFull, kIscsiTrg}};
    c.strings = {{"enu", With(kEnu, {{"full_volume_desc", desc}})}};
    c.status = 62;
    c.reason = Reason("no", desc + (f.br ? "<br>" : "") + (f.path ? "[/volume1]" : ""));
    v.push_back(c);
  }

  // ---- An HA pair with an older system and the LDAP server enabled: blocks.
  const std::string ldapReason = Reason("no", std::string(kLdapDesc) + "<br>");
  const char ldapLog[] = "updater_util.c:% Failed to check ldap server enable state.";
  c = {};
  // An active HA node with build 15016 and the server enabled blocks before the room check.
  c.name = "HaLdapBuild15016Blocks";
  c.ha = Ha::kActive;
  c.build = 15016;
  c.ldap = kLdapOn;
  c.status = 62;
  c.reason = ldapReason;
  c.logs = {ldapLog};
  c.noLogs = {"*CheckPackageSizeFullVolume*"};
  v.push_back(c);

  c = {};
  // From build 15017 on the LDAP check does not run, and nothing mentioning ldap is logged.
  c.name = "HaLdapBuild15017Passes";
  c.ha = Ha::kActive;
  c.build = 15017;
  c.ldap = kLdapOn;
  c.reason = kNoReason;
  c.noLogs = {"*ldap*"};
  v.push_back(c);

  c = {};
  // Without HA the LDAP configuration is not read, even at build 15016.
  c.name = "LdapWithoutHaIsNotLookedAt";
  c.build = 15016;
  c.ldap = kLdapOn;
  c.reason = kNoReason;
  v.push_back(c);

  c = {};
  c.name = "HaLdapPausedBlocks";
  c.ha = Ha::kActive;
  // Build 8000 is above the old-version limit, so only the paused server blocks.
  c.build = 8000;
  c.ldap = kLdapPaused;
  c.status = 62;
  c.reason = ldapReason;
  v.push_back(c);

  c = {};
  c.name = "HaLdapDisabledPasses";
  c.ha = Ha::kActive;
  c.build = 15016;
  c.ldap = kLdapOff;
  c.reason = kNoReason;
  v.push_back(c);

  c = {};
  c.name = "HaLdapDisabledByOverridePasses";
  c.ha = Ha::kActive;
  c.build = 15016;
  c.ldap = kLdapOn;
  // The override's "no" disables a server the base file enables.
  c.ldapOverride = "{ \"auto_start\": \"no\" }\n";
  c.reason = kNoReason;
  v.push_back(c);

  c = {};
  c.name = "HaLdapEnabledByOverrideBlocks";
  c.ha = Ha::kActive;
  c.build = 15016;
  c.ldap = kLdapOff;
  // The override's "yes" enables a server the base file disables.
  c.ldapOverride = "{ \"auto_start\": \"yes\" }\n";
  c.status = 62;
  c.reason = ldapReason;
  v.push_back(c);

  c = {};
  c.name = "HaWithoutLdapConfigurationPasses";
  c.ha = Ha::kActive;
  c.build = 15016;
  c.reason = kNoReason;
  v.push_back(c);

  c = {};
  // A base file without init_job_map counts as no configuration, so the server counts as not
  // enabled.
  c.name = "HaLdapInvalidBaseFilePasses";
  c.ha = Ha::kActive;
  c.build = 15016;
  c.ldap = kLdapInvalid;
  c.reason = kNoReason;
  v.push_back(c);

  c = {};
  c.name = "HaLdapDescriptionOf508IsNotCut";
  c.ha = Ha::kActive;
  c.build = 15016;
  c.ldap = kLdapOn;
  c.strings = {{"enu", With(kEnu, {{"ldap_with_vha_desc", std::string(508, 'l')}})}};
  c.status = 62;
  // 508 + 4 would exceed 511, so the "<br>" is dropped rather than cut.
  c.reason = Reason("no", std::string(508, 'l'));
  v.push_back(c);

  c = {};
  c.name = "HaLdapDescriptionMissing";
  c.ha = Ha::kActive;
  c.build = 15016;
  c.ldap = kLdapOn;
  c.strings = {{"enu", With(kEnu, {{"ldap_with_vha_desc", std::nullopt}})}};
  c.status = 62;
  // Only the "<br>" remains when the description is missing.
  c.reason = Reason("no", "<br>");
  c.logs = {"updater_util.c:% Failed to find key [0x2000 file_get_key_value.c:%]", ldapLog};
  v.push_back(c);

  // ---- Installed packages: inform.
  c = {};
  c.name = "OneIncompatiblePackage";
  // The verdict is can_continue=yes yet status 62; the room check still runs afterwards, as
  // kSpaceOk shows.
  c.enabled = {"WebDAVServer"};
  c.status = 62;
  c.reason = Reason("yes", std::string(kIncompatibleDesc) + Item("WebDAVServer") + "<br>");
  c.logs = {kInform, kSpaceOk};
  v.push_back(c);

  c = {};
  c.name = "NeverSupportedPackagesByDisplayNameEscaped";
  // Display names are used, escaped, and "Vark CMS" comes before "Notes &amp; Tasks" although
  // enabled lists them the other way round.
  c.enabled = {"NotesTasks", "VarkCMS"};
  c.status = 62;
  c.reason = Reason(
      "yes", std::string(kNeverDesc) + Item("Vark CMS") + Item("Notes &amp; Tasks") + "<br>");
  v.push_back(c);

  c = {};
  c.name = "BothListsInTableOrder";
  // Given in an arbitrary order; the expected reason shows each list in the check's own fixed
  // order, each list closed by "<br>".
  c.enabled = {"TimeBackup", "WebDAVServer", "DirectoryServer", "MediaIndexer",
               "PhotoAlbum", "NotesTasks",   "VarkCMS"};
  c.status = 62;
  c.reason = Reason("yes", std::string(kIncompatibleDesc) + Item("MediaIndexer") +
                               Item("WebDAVServer") + "<br>" + kNeverDesc + Item("PhotoAlbum") +
                               Item("DirectoryServer") + Item("Vark CMS") +
                               Item("Notes &amp; Tasks") + Item("Time Backup") + "<br>");
  v.push_back(c);

  c = {};
  c.name = "MarkerThatIsNoRegularFileDoesNotCount";
  c.markerDirs = {"MediaIndexer", "PhotoAlbum"};
  c.reason = kNoReason;
  v.push_back(c);

  c = {};
  // Without headings the items are still listed, each list still followed by "<br>".
  c.name = "PackageHeadingsMissing";
  c.enabled = {"MediaIndexer", "PhotoAlbum"};
  c.strings = {{"enu", With(kEnu, {{"incompatible_desc", std::nullopt},
                                   {"never_support_desc", std::nullopt}})}};
  c.status = 62;
  c.reason = Reason("yes", Item("MediaIndexer") + "<br>" + Item("PhotoAlbum") + "<br>");
  c.logs = {"updater_util.c:% Failed to find key [0x2000 file_get_key_value.c:%]"};
  v.push_back(c);

  // ---- Room for the packages: inform. Twice 4096 KiB are needed.
  c = {};
  // Need is 2 * 4096 = 8192 KiB and exactly 8192 KiB is free; equal counts as no room.
  c.name = "RoomExactlyTheNeedIsNoRoom";
  c.volumes = {{"/volume1", 8192 * 1024}};
  c.packageExtractSize = "4096";
  c.status = 62;
  c.reason = Reason("yes", kFullSpace);
  c.logs = {kSpaceFound, kSpaceShort, kInform};
  v.push_back(c);

  c = {};
  c.name = "RoomDescriptionOf508IsNotCut";
  c.volumes = {{"/volume1", 8192 * 1024}};
  c.packageExtractSize = "4096";
  // 508 'f' plus "<br>" would exceed 511, so only the description is written.
  c.strings = {{"enu", With(kEnu, {{"full_volume_desc", std::string(508, 'f')}})}};
  c.status = 62;
  c.reason = Reason("yes", std::string(508, 'f'));
  v.push_back(c);

  c = {};
  c.name = "RoomAboveTheNeedPasses";
  c.volumes = {{"/volume1", 8192 * 1024}};
  // Need is 2 * 4095 = 8190 KiB, below the 8192 KiB free, so the check passes.
  c.packageExtractSize = "4095";
  c.reason = kNoReason;
  c.logs = {kSpaceFound, kSpaceOk};
  v.push_back(c);

  c = {};
  c.name = "RoomOnAnyInternalVolume";
  // /volume2's 64 MiB covers the 8 MiB need although /volume1 and /volume3 have only 1 MiB; the
  // expected log gives the counts the check reports for this layout.
  c.volumes = {{"/volumeUSB1", 64 * kMiB, nullptr, kLunSections, "loc-usb"},
               {"/volume1", 1 * kMiB},
               {"/volume2", 64 * kMiB},
               {"/volume3", 1 * kMiB}};
  c.packageExtractSize = "4096";
  c.reason = kNoReason;
  c.logs = {
      "updater_util.c:% [CheckPackageSizeFullVolume] Find [4] internal volume, external "
      "volume count= [1]",
      kSpaceOk};
  v.push_back(c);

  c = {};
  c.name = "NoRoomOnAnyInternalVolume";
  // The USB volume's 64 MiB does not help; only the internal volumes count.
  c.volumes = {{"/volume1", 1 * kMiB},
               {"/volumeUSB1", 64 * kMiB, nullptr, kLunSections, "loc-usb"},
               {"/volume2", 2 * kMiB}};
  c.packageExtractSize = "4096";
  c.status = 62;
  c.reason = Reason("yes", kFullSpace);
  c.logs = {
      "updater_util.c:% [CheckPackageSizeFullVolume] Find [3] internal volume, external "
      "volume count= [1]",
      kSpaceShort};
  v.push_back(c);

  c = {};
  c.name = "OnlyExternalVolumesPassSilently";
  // With only an external volume the check passes with err=0 and logs no "Find [" line.
  c.volumes = {{"/volumeUSB1", 1 * kMiB, nullptr, kLunSections, "loc-usb"}};
  c.packageExtractSize = "4096";
  c.reason = kNoReason;
  c.logs = {kSpaceOk};
  c.noLogs = {"*Find [*"};
  v.push_back(c);

  c = {};
  c.name = "ReadOnlyInternalVolumeIsNotListed";
  // The only volume is read-only, so nothing is found and the check passes.
  c.volumes = {{"/volume1", 1 * kMiB, nullptr, kLunSections, "loc-internal", true}};
  c.packageExtractSize = "4096";
  c.reason = kNoReason;
  c.noLogs = {"*Find [*"};
  v.push_back(c);

  c = {};
  c.name = "RoomDescriptionMissingStillInforms";
  c.volumes = {{"/volume1", 1 * kMiB}};
  c.packageExtractSize = "4096";
  c.strings = {{"enu", With(kEnu, {{"full_volume_desc", std::nullopt}})}};
  c.status = 62;
  // Without a description the informing reason is just "<br>".
  c.reason = Reason("yes", "<br>");
  v.push_back(c);

  // A corrupt size is room that no volume has, never a small number.
  struct Corrupt {
    const char *name;
    const char *size;
  } corrupt[] = {{"SizeNegativeIsNoRoom", "-1"},
                 {"SizeNotANumberIsNoRoom", "none"},
                 {"SizeWhoseDoubleOverflowsIsNoRoom", "4611686018427387904"},
                 {"SizeMaximumIsNoRoom", "9223372036854775807"},
                 {"SizeMinimumIsNoRoom", "-9223372036854775808"}};
  for (const Corrupt &k : corrupt) {
    c = {};
    c.name = k.name;
    c.volumes = {{"/volume1", 64 * kMiB}};
    c.packageExtractSize = k.size;
    c.status = 62;
    c.reason = Reason("yes", kFullSpace);
    c.logs = {kSpaceFound, kSpaceShort};
    v.push_back(c);
  }

  // ---- Combinations.
  c = {};
  c.name = "PackagesThenRoom";
  // Given in the opposite order; incompatible packages come first and the room text is appended
  // after both lists.
  c.enabled = {"PhotoAlbum", "MediaIndexer"};
  c.volumes = {{"/volume1", 1 * kMiB}};
  c.packageExtractSize = "4096";
  c.status = 62;
  c.reason = Reason("yes", std::string(kIncompatibleDesc) + Item("MediaIndexer") + "<br>" +
                               kNeverDesc + Item("PhotoAlbum") + "<br>" + kFullSpace);
  v.push_back(c);

  c = {};
  // The old system blocks first; the iSCSI, LDAP and room checks leave no log at all.
  c.name = "OldVersionWinsOverEverything";
  c.build = 7000;
  c.ha = Ha::kActive;
  c.ldap = kLdapOn;
  c.enabled = {"MediaIndexer"};
  c.volumes = {{"/volume1", kNearlyFull, kIscsiTrg}};
  c.packageExtractSize = "1000000";
  c.status = 62;
  c.reason = Old("WYM 6.0-7321");
  c.noLogs = {"*iSCSI*", "*ldap*", "*CheckPackageSizeFullVolume*"};
  v.push_back(c);

  c = {};
  // iSCSI blocks before LDAP is looked at.
  c.name = "IscsiWinsOverLdap";
  c.ha = Ha::kActive;
  c.build = 15016;
  c.ldap = kLdapOn;
  c.volumes = {{"/volume1", kNearlyFull, kIscsiTrg}};
  c.status = 62;
  c.reason = Iscsi("/volume1");
  c.noLogs = {"*ldap*"};
  v.push_back(c);

  c = {};
  // LDAP blocks before packages or room would inform, and the room check does not run.
  c.name = "LdapWinsOverInforming";
  c.ha = Ha::kActive;
  c.build = 15016;
  c.ldap = kLdapOn;
  c.enabled = {"MediaIndexer", "TimeBackup"};
  c.volumes = {{"/volume1", 1 * kMiB}};
  c.packageExtractSize = "4096";
  c.status = 62;
  c.reason = Reason("no", std::string(kLdapDesc) + "<br>");
  c.noLogs = {"*CheckPackageSizeFullVolume*", kInform};
  v.push_back(c);

  c = {};
  c.name = "IscsiWinsOverInforming";
  c.enabled = {"MediaIndexer"};
  c.volumes = {{"/volume1", kNearlyFull, kIscsiTrg}};
  c.packageExtractSize = "1000000";
  c.status = 62;
  c.reason = Iscsi("/volume1");
  v.push_back(c);

  // ---- HA.
  c = {};
  // A passive node checks nothing: status 0, no updater_util log, and the earlier file stays as it
  // was, despite an old build, LDAP and a nearly full LUN volume.
  c.name = "PassiveNodeLeavesTheFile";
  c.ha = Ha::kPassive;
  c.build = 7000;
  c.ldap = kLdapOn;
  c.volumes = {{"/volume1", kNearlyFull, kIscsiTrg}};
  c.before = "can_continue=yes\nreason=earlier run\n";
  c.reason = c.before;
  c.noLogs = {"updater_util.c:*"};
  v.push_back(c);

  c = {};
  c.name = "PassiveNodeWithoutFile";
  c.ha = Ha::kPassive;
  // No strings file either, and still status 0 with no reason file, so a passive node does not
  // read strings.
  c.strings = {};
  c.noLogs = {"updater_util.c:*"};
  v.push_back(c);

  c = {};
  c.name = "ActiveNodeIsChecked";
  c.ha = Ha::kActive;
  c.enabled = {"MediaIndexer"};
  c.status = 62;
  c.reason = Reason("yes", std::string(kIncompatibleDesc) + Item("MediaIndexer") + "<br>");
  v.push_back(c);

  // ---- Languages.
  c = {};
  // -l fra selects texts/fra/strings for every text in the reason.
  c.name = "LanguageOption";
  c.build = 7000;
  c.strings = {{"enu", kEnu}, {"fra", kFra}};
  c.args = {"-l", "fra", "-p"};
  c.status = 62;
  c.reason = Reason("no", "Installez d'abord <b>WYM 6.0-7321</b>.");
  v.push_back(c);

  c = {};
  c.name = "LanguageEmptyKeepsEnu";
  c.build = 7000;
  c.strings = {{"enu", kEnu}, {"fra", kFra}};
  // An empty -l value keeps English.
  c.args = {"-l", "", "-p"};
  c.status = 62;
  c.reason = Old("WYM 6.0-7321");
  v.push_back(c);

  c = {};
  c.name = "LanguageCutToSeven";
  c.volumes = {{"/volume1", 1 * kMiB}};
  c.packageExtractSize = "4096";
  // -l francais is cut to its first seven characters, so texts/francai is read; -l also works
  // after -p.
  c.strings = {{"enu", kEnu}, {"francai", kFra}};
  c.args = {"-p", "-l", "francais"};
  c.status = 62;
  c.reason = Reason("yes", "Volume presque plein.<br>");
  v.push_back(c);

  // No strings file in the language: no fallback to another one.
  c = {};
  c.name = "LanguageWithoutStringsFile";
  // The earlier file is removed and none is written: the run ends with 62 and no verdict, since
  // there is no fallback to English.
  c.strings = {{"enu", kEnu}};
  c.args = {"-p", "-l", "cht"};
  c.before = "can_continue=no\nreason=earlier run\n";
  c.status = 62;
  c.logs = {"updater_util.c:% Failed to get strings! /var/upd@te/texts/cht/strings[0x*]"};
  v.push_back(c);

  // ---- Failures before a verdict: no reason file at all.
  c = {};
  c.name = "NoStringsFile";
  // The strings are read before the version check, as the missing orgWYMVersion log shows; the
  // earlier file is removed.
  c.strings = {};
  c.build = 7000;
  c.before = "can_continue=yes\nreason=\n";
  c.status = 62;
  c.logs = {"updater_util.c:% Failed to get strings! /var/upd@te/texts/enu/strings[0x*]"};
  c.noLogs = {"*orgWYMVersion*"};
  v.push_back(c);

  c = {};
  c.name = "InstalledVersionUnreadable";
  // Without system version keys the check fails before any verdict and removes the earlier file.
  c.systemVersion = false;
  c.before = "can_continue=yes\nreason=\n";
  c.status = 62;
  c.logs = {"updater_util.c:% Failed to get system info, errorNum = 6",
            "updater_util.c:% Failed to parse version to update"};
  v.push_back(c);

  c = {};
  c.name = "PackageVersionUnreadable";
  // Without VERSION the check fails even with a package to report, leaving no reason file.
  c.packageVersion = false;
  c.enabled = {"MediaIndexer"};
  c.before = "can_continue=yes\nreason=\n";
  c.status = 62;
  c.logs = {"updater_util.c:% Failed to get patch info, errorNum = 7",
            "updater_util.c:% soft check failed"};
  v.push_back(c);

  return v;
}

class SoftCheck : public testing::TestWithParam<Check> {};

// Runs one table case inside the sandbox: the free-space assertion first makes sure the threshold
// cases hold the byte counts they claim, then the run's status, reason file, file type, mode and
// logs are compared.
TEST_P(SoftCheck, ReasonFileAndStatus) {
  const Check &c = GetParam();
  sandbox::Run(ApplianceFor(c), [&c] {
    for (const Vol &vol : c.volumes) {
      ASSERT_EQ(sandbox::FreeBytes(vol.mountPoint), static_cast<long long>(vol.free))
          << vol.mountPoint;
    }
    sandbox::RunResult r = RunCheck(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r;
    EXPECT_EQ(sandbox::ReadFile(kReasonFile), c.reason) << r;
    struct stat st;
    // Type and mode are checked only when a reason is expected and a file is there to inspect.
    if (c.reason && lstat(kReasonFile, &st) == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // The mask keeps the setuid, setgid and sticky bits, so these must be clear as well.
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    for (const std::string &log : c.logs) EXPECT_GE(CountSyslog(r, log), 1) << log << "\n" << r;
    for (const std::string &log : c.noLogs) EXPECT_EQ(CountSyslog(r, log), 0) << log << "\n" << r;
  });
}

// Each case's name becomes its test name, so a failure report names the row.
INSTANTIATE_TEST_SUITE_P(Cases, SoftCheck, testing::ValuesIn(Checks()),
                         [](const testing::TestParamInfo<Check> &info) {
                           return std::string(info.param.name);
                         });

// Mount points that cannot be listed count as no room: the check informs.
TEST(Room, ListingFailsInforms) {
  // Defaults with one roomy volume: nothing but the failed listing can make the check inform.
  Check c;
  c.volumes = {{"/volume1", 64 * kMiB}};
  sandbox::Run(ApplianceFor(c), [] {
    // Only syslog records written after this point are looked at.
    const size_t mark = sandbox::SyslogMark();
    // without_proc::Run calls UPDTSoftCheck in-process, so the result is the function's return
    // value, not a program exit status.
    int status = without_proc::Run([] {
      // The in-process call is given the program path and English through these globals before it
      // runs.
      snprintf(gProgramPath, sizeof gProgramPath, "%s", kProgram);
      snprintf(gMsgLanguage, sizeof gMsgLanguage, "enu");
      return UPDTSoftCheck();
    });
    EXPECT_EQ(status, 62);
    EXPECT_EQ(sandbox::ReadFile(kReasonFile), Reason("yes", kFullSpace));
    std::vector<std::string> texts;
    for (const sandbox::SyslogRecord &r : sandbox::SyslogSince(mark)) texts.push_back(r.text);
    auto has = [&texts](const std::string &pat) {
      return std::any_of(texts.begin(), texts.end(),
                         [&pat](const std::string &t) { return pattern::Like(t, pat); });
    };
    // The expected text ends with " \n" exactly as the check logs it.
    EXPECT_TRUE(has("updater_util.c:% Failed to enumerate file system path, errno=% \n"));
    EXPECT_TRUE(has(kSpaceShort));
    // The listing failed, so no volume count is logged.
    EXPECT_FALSE(has("*Find [*"));
  });
}

// ---------------------------------------------------------------------------
// HA markers in /tmp
// ---------------------------------------------------------------------------

// Only root's own HA markers make this the passive node, which checks
// nothing: markers that another account put there are no markers, and the
// check runs (or, without root's role marker, nothing is checked).
TEST(HaMarkers, OnlyRootsOwnMakeAPassiveNode) {
  struct Marker {
    const char *path;
    // Added as root's file beside the marker under test, so only that marker decides.
    const char *rootsMarker;  // root's other marker beside it, or null
    bool passiveWhenRoots;    // root's marker makes the node passive
  } markers[] = {
      {"/tmp/.ha.running", nullptr, true},
      {"/tmp/ha_role_active", "/tmp/.ha.running", false},
  };
  for (const Marker &m : markers) {
    // k = -1 stands for root's own file; each later k places the marker as one of planted::kKinds
    // instead.
    for (int k = -1; k < static_cast<int>(std::size(planted::kKinds)); ++k) {
      const bool roots = k < 0;
      SCOPED_TRACE(std::string(m.path) + ": " +
                   (roots ? "root's file" : planted::Label(planted::kKinds[k])));
      Check c;
      c.enabled = {"MediaIndexer"};
      sandbox::Appliance a = ApplianceFor(c);
      // For the role marker, root's .ha.running is always present, so the node counts as running
      // HA.
      if (m.rootsMarker) a.AddFile(m.rootsMarker, "");
      if (roots) a.AddFile(m.path, "");
      sandbox::Run(a, [&] {
        if (!roots) {
          // Placed after the sandbox starts, as another account's file.
          ASSERT_TRUE(planted::Put(planted::kKinds[k], m.path));
        }
        sandbox::RunResult r = RunCheck({"-p"});
        // .ha.running: root's file gives passive, a planted one does not; role marker: root's file
        // gives active, a planted one counts as absent, which with .ha.running leaves the node
        // passive.
        const bool passive = roots == m.passiveWhenRoots;
        EXPECT_EQ(r.exit_status, passive ? 0 : 62) << r;
        EXPECT_EQ(sandbox::ReadFile(kReasonFile),
                  passive
                      ? std::nullopt
                      : std::optional<std::string>(Reason(
                            "yes", std::string(kIncompatibleDesc) + Item("MediaIndexer") + "<br>")))
            << r;
        // The room check runs exactly once on a checked node and never on a passive one.
        EXPECT_EQ(CountSyslog(r, kSpaceOk), passive ? 0 : 1) << r;
      });
    }
  }
}

// Another account takes the negative HA marker's name before the check, and
// again whenever it finds the name freed while the check runs: the check
// ends as it ends without them, whichever side wins the freed name, and the
// marker that keeps the answer for later checks is root's own empty file.
// Nothing of theirs is followed: root's file that their link points to
// keeps its content.
TEST(HaMarkers, NegativeMarkerIsRootsOwnWhoeverTakesTheNameFirst) {
  constexpr char kHaNotRunning[] = "/tmp/.ha.not.running";
  // Each way the rival may take the freed name again.
  for (const planted::Again again : planted::kAgain) {
    SCOPED_TRACE(planted::Label(again));
    sandbox::Run(ApplianceFor(Check()), [again, kHaNotRunning] {
      // The rival takes the name before the check and retakes it each time it finds it free.
      planted::Rival rival(kHaNotRunning, again);
      ASSERT_TRUE(rival.ok());
      // Without taking the name first, the case would not exercise a name held by another account.
      ASSERT_TRUE(rival.tookFirst()) << "the name was not free before the check";
      sandbox::RunResult r = RunCheck({"-p"});
      ASSERT_GE(rival.Stop(), 0) << "the rival did not end as it should";
      EXPECT_EQ(r.exit_status, 0) << r;
      EXPECT_EQ(sandbox::ReadFile(kReasonFile), kNoReason) << r;
      EXPECT_EQ(CountSyslog(r, "*file exist*"), 0) << r;
      // The name must end as root's own empty 0644 file, whichever side won.
      EXPECT_TRUE(planted::RootsOwnFile(kHaNotRunning, 0644));
      EXPECT_EQ(sandbox::ReadFile(kHaNotRunning), "");
      // With links, root's file behind the link still holds "root's\n"; otherwise that file must
      // not exist.
      EXPECT_EQ(
          sandbox::ReadFile(planted::kLinkTarget),
          again == planted::Again::kLink ? std::optional<std::string>("root's\n") : std::nullopt);
    });
  }
}

// ---------------------------------------------------------------------------
// The reason file in /tmp
// ---------------------------------------------------------------------------

// A symbolic link planted at the reason file's name is replaced, never
// written through, whether it points at a file or nowhere.
TEST(ReasonFile, PlantedLinkIsNeverFollowed) {
  Check c;
  // Build 7000 blocks, so the check always writes a reason.
  c.build = 7000;
  sandbox::Appliance a = ApplianceFor(c);
  // A root file readable only by root, 0600, whose content must survive.
  a.AddFile("/etc/victim", "root:x:0:0\n", 0600);
  sandbox::Run(a, [] {
    for (const char *target : {"/etc/victim", "/etc/absent"}) {
      SCOPED_TRACE(target);
      // Removes the previous iteration's reason file so the link can take the name.
      unlink(kReasonFile);
      ASSERT_EQ(symlink(target, kReasonFile), 0) << strerror(errno);
      sandbox::RunResult r = RunCheck({"-p"});
      EXPECT_EQ(r.exit_status, 62) << r;
      EXPECT_EQ(sandbox::ReadFile(kReasonFile), Old("WYM 6.0-7321")) << r;
      struct stat st;
      ASSERT_EQ(lstat(kReasonFile, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(sandbox::ReadFile("/etc/victim"), "root:x:0:0\n");
      // A dangling link must not create its target.
      EXPECT_FALSE(sandbox::Exists("/etc/absent"));
    }
  });
}

// Between the check's removal of the reason file and its verdict, another
// account puts a file of its own, or a link, at the name: the verdict is
// still root's own new file, 0644, holding only the check's keys; nothing
// of what stood there is read, kept or written through.
TEST(ReasonFile, PutThereDuringTheCheckIsReplaced) {
  struct Case {
    const char *label;
    // Selects whether the verdict blocks or passes, so both kinds of write meet the planted file.
    int build;  // of the installed system: 7000 blocks, 42218 passes
    // Runs from the unlink hook, right after the check removes the reason file.
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {"file of uid 65534, mode 0666", 7000,
       [] { ASSERT_TRUE(planted::File(kReasonFile, "can_continue=yes\nevil=1\n", 0666)); },
       Old("WYM 6.0-7321")},
      {"file of uid 1000, mode 0666", 42218,
       [] { ASSERT_TRUE(planted::File(kReasonFile, "reason=<script>\n", 0666, 1000)); }, kNoReason},
      {"link to a file in a directory only root may enter", 7000,
       [] { ASSERT_TRUE(planted::Symlink(kReasonFile, "/run/private/secret")); },
       Old("WYM 6.0-7321")},
      {"dangling link", 42218,
       [] { ASSERT_TRUE(planted::Symlink(kReasonFile, "/etc/created-through-link")); }, kNoReason},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Check check;
    check.build = c.build;
    sandbox::Appliance a = ApplianceFor(check);
    // A directory only root may enter, holding a file whose content must survive.
    a.AddDir("/run/private", 0700).AddFile("/run/private/secret", "secret=1\n", 0644);
    sandbox::Run(a, [&c] {
      // Called in-process so the unlink hook can run inside the check.
      snprintf(gProgramPath, sizeof gProgramPath, "%s", kProgram);
      snprintf(gMsgLanguage, sizeof gMsgLanguage, "enu");
      // Right after the check's removal of the reason file (or its finding
      // that there is none).
      unlink_hook::AfterUnlink race(kReasonFile, c.plant);
      const int status = UPDTSoftCheck();
      // The hook ran, so the planted file was really in place before the verdict was written.
      EXPECT_TRUE(race.ran()) << "the reason file was never removed";
      // kNoReason means status 0, any other expected reason 62.
      EXPECT_EQ(status, c.reason == kNoReason ? 0 : 62);
      EXPECT_EQ(sandbox::ReadFile(kReasonFile), c.reason);
      // Owner root and mode 0644, whatever the planted file's owner and mode were.
      EXPECT_TRUE(planted::RootsOwnFile(kReasonFile, 0644));
      EXPECT_EQ(sandbox::ReadFile("/run/private/secret"), "secret=1\n");
      EXPECT_FALSE(sandbox::Exists("/etc/created-through-link"));
      // No temporary file named after the reason file stays in /tmp.
      DIR *tmp = opendir("/tmp");
      ASSERT_NE(tmp, nullptr);
      while (const struct dirent *e = readdir(tmp)) {
        // rfind(..., 0) == 0 tests for the prefix, so any "customized_reason." entry is reported.
        EXPECT_NE(std::string(e->d_name).rfind("customized_reason.", 0), 0u) << e->d_name;
      }
      closedir(tmp);
    });
  }
}

// A reason file that cannot be removed would outlive the check with an
// earlier verdict: the check ends with 62 and says why, whatever it would
// have found.
TEST(ReasonFile, ThatCannotBeRemovedEndsTheCheck) {
  Check c;
  // ApplianceFor creates the reason file, which gives the bind mount below a target.
  c.before = "can_continue=yes\nreason=\n";
  sandbox::Run(ApplianceFor(c), [] {
    // A mount point cannot be unlinked (EBUSY).
    ASSERT_TRUE(sandbox::WriteFile("/run/pinned", "can_continue=no\nreason=earlier\n"));
    // The file is bind-mounted over the reason file's name, so removing it fails.
    ASSERT_EQ(mount("/run/pinned", kReasonFile, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    sandbox::RunResult r = RunCheck({"-p"});
    EXPECT_EQ(r.exit_status, 62) << r;
    // Exactly one removal failure is logged, and the status is 62.
    EXPECT_EQ(CountSyslog(r, "updater_util.c:% Failed to remove /tmp/customized_reason, err=*"), 1)
        << r;
    // The check ends before the room check runs.
    EXPECT_EQ(CountSyslog(r, "*CheckPackageSizeFullVolume*"), 0) << r;
    // MNT_DETACH unmounts lazily, so the unmount does not fail if the file is still in use.
    umount2(kReasonFile, MNT_DETACH);
  });
}

}  // namespace
