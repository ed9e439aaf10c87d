// Mode -p: the pre-update compatibility check. It looks at the appliance and
// at the package the program was started from, and leaves its verdict and an
// HTML reason in the user's language in the reason file.
#include "updater/soft_check.h"

#include <errno.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <initializer_list>

#include "support/conf.h"
#include "support/error.h"
#include "support/file.h"
#include "support/file_enum.h"
#include "support/fs_info.h"
#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/list.h"
#include "support/service.h"
#include "support/volume.h"
#include "updater/capacity.h"
#include "updater/settings.h"
#include "updater/version.h"

namespace {

// A block that found nothing: the check goes on with the next one.
constexpr int kGoOn = -1;

constexpr const char kYes[] = "yes";
constexpr const char kNo[] = "no";

// Installed builds up to this one are too old to be updated directly.
constexpr int32_t kOldSystemMaxBuild = 7320;
// A volume with at most this many bytes available is nearly full.
constexpr uint64_t kIscsiFullBytes = 104857600;
// An HA pair with the LDAP server enabled blocks up to this installed build.
constexpr int32_t kHaLdapMaxBuild = 15016;

constexpr size_t kPathSize = 1024;
constexpr size_t kTextSize = 512;     // a text of the strings file; a reason piece
constexpr size_t kItemSize = 1024;    // one package of a list
constexpr size_t kJoinSize = 2048;    // the packages of a list, joined
constexpr size_t kReasonSize = 8192;  // the whole reason, and the package part
constexpr int kListSize = 512;
constexpr int kLunListSize = 1024;

// Where the LUN configuration of a volume may lie, below its mount path.
constexpr const char *kLunConfs[] = {"/@iSCSITrg/iscsi_lun.conf", "/@iSCSI/LUN/iscsi_lun.conf"};

constexpr const char kSpaceTag[] = "CheckPackageSizeFullVolume";

// The reason file is root's, readable by the web interface.
constexpr mode_t kReasonFileMode = 0644;

// An installed package the check names: its id (the directory under
// "/var/packages") and the name the user knows it by.
struct Package {
  const char *id;
  const char *displayName;
};

// Packages that do not work with the new system.
const Package kIncompatiblePackages[] = {
    {"MediaIndexer", "MediaIndexer"},
    {"WebDAVServer", "WebDAVServer"},
    {nullptr, nullptr},
};

// Packages that the new system no longer supports.
const Package kNeverSupportedPackages[] = {
    {"PhotoAlbum", "PhotoAlbum"},  {"DirectoryServer", "DirectoryServer"},
    {"VarkCMS", "Vark CMS"},       {"NotesTasks", "Notes & Tasks"},
    {"TimeBackup", "Time Backup"}, {nullptr, nullptr},
};

// Formats into out (N bytes), cut to fit.
template <size_t N>
__attribute__((format(printf, 2, 3))) void Compose(char (&out)[N], const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(out, N, fmt, args);
  va_end(args);
}

// Joins pieces into out (N bytes), each one whole: from the first piece that
// does not fit on, the rest is left out, so that the reason never ends
// inside a tag or in the middle of a name.
template <size_t N>
void JoinWhole(char (&out)[N], std::initializer_list<const char *> pieces) {
  size_t len = 0;
  for (const char *piece : pieces) {
    const size_t n = strlen(piece);
    if (len + n >= N) break;
    memcpy(out + len, piece, n);
    len += n;
  }
  out[len] = '\0';
}

// Copies text into out (N bytes) with the characters that mean something to
// HTML written as entities. What does not fit is left out, never half an
// entity.
template <size_t N>
void HtmlEscape(const char *text, char (&out)[N]) {
  size_t len = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    char plain[2] = {*p, '\0'};
    const char *piece = plain;
    switch (*p) {
      case '&':
        piece = "&amp;";
        break;
      case '<':
        piece = "&lt;";
        break;
      case '>':
        piece = "&gt;";
        break;
      case '"':
        piece = "&quot;";
        break;
      case '\'':
        piece = "&#39;";
        break;
      default:
        break;
    }
    const size_t n = strlen(piece);
    if (len + n >= N) break;
    memcpy(out + len, piece, n);
    len += n;
  }
  out[len] = '\0';
}

// The template with its first "%s" replaced by text, into out (N bytes, cut
// to fit). The template comes from a file and is never used as a format: a
// template without "%s" is taken as it is, and every other '%' stays.
template <size_t N>
void FillTemplate(const char *tmpl, const char *text, char (&out)[N]) {
  const char *at = strstr(tmpl, "%s");
  if (at == nullptr) {
    Compose(out, "%s", tmpl);
    return;
  }
  Compose(out, "%.*s%s%s", static_cast<int>(at - tmpl), tmpl, text, at + 2);
}

// A text of the strings file; empty when it is missing, too long or cannot
// be read.
void ReadText(const char *stringsPath, const char *key, char (&text)[kTextSize]) {
  QUELB_LOG_NAME("updater_util.c");
  if (QUELBFileGetKeyValue(stringsPath, key, text, sizeof text, 0) <= 0) {
    text[0] = '\0';
    QUELB_LOG(LOG_ERR, "Failed to find key " QUELB_ERR_FMT, QUELB_ERR_ARGS);
  }
}

// Writes the verdict, then the reason, in that order, each by putting a new
// reason file in place: first the verdict alone, then the verdict with the
// reason. What stands at the name (a file or link another account put there
// since the check removed it) is never read or followed, only replaced. A
// failed write is logged (the verdict's only when logVerdictFailure) and the
// other write is still made: without the verdict's file, the second file
// holds the reason alone, as the rewrite of a missing file would.
void WriteVerdict(const char *canContinue, const char *reason, bool logVerdictFailure = true) {
  QUELB_LOG_NAME("updater_util.c");
  char verdict[32];
  Compose(verdict, "can_continue=%s\n", canContinue);
  const int verdictCode = quelb::WriteFresh(kReasonFile, verdict, kReasonFileMode, kSourceName);
  if (verdictCode != 0) {
    QUELB_RECORD(verdictCode);
    if (logVerdictFailure)
      QUELB_LOG(LOG_ERR, "Failed to set key value " QUELB_ERR_FMT, QUELB_ERR_ARGS);
  }
  char file[sizeof verdict + kReasonSize + 16];
  Compose(file, "%sreason=%s\n", verdictCode == 0 ? verdict : "", reason);
  if (const int code = quelb::WriteFresh(kReasonFile, file, kReasonFileMode, kSourceName)) {
    QUELB_RECORD(code);
    QUELB_LOG(LOG_ERR, "Failed to set key value " QUELB_ERR_FMT, QUELB_ERR_ARGS);
  }
}

// The running system's version record; on failure the reason is logged,
// then `then`.
bool ReadInstalledVersion(SysVersion *sys, const char *then) {
  QUELB_LOG_NAME("updater_util.c");
  int err = 0;
  if (UPDTGetSysVersion("/", sys, &err) == 0) return true;
  QUELB_LOG(LOG_ERR, "Failed to get system info, errorNum = %d", err);
  QUELB_LOG(LOG_ERR, "%s", then);
  return false;
}

// The version to update to first from an installed system that is too old.
const char *UpgradeStep(const SysVersion &sys) {
  if (sys.versionNumber <= 200) return "2.1";
  if (sys.versionNumber <= 402) return "4.3";
  if (sys.versionNumber <= 499) return "5.0";
  if (sys.buildNumber <= 5564) return "5.2-5565";
  return "6.0-7321";
}

// An installed system too old to be updated directly blocks the update.
int CheckInstalledVersion(const char *stringsPath) {
  QUELB_LOG_NAME("updater_util.c");
  SysVersion sys = {};
  if (!ReadInstalledVersion(&sys, "Failed to parse version to update")) return kSoftCheckNotice;
  if (sys.buildNumber > kOldSystemMaxBuild) return kGoOn;

  QUELB_LOG(LOG_ERR, "orgWYMVersion=%d", sys.versionNumber);
  char tmpl[kTextSize];
  ReadText(stringsPath, "not_enough_version", tmpl);
  char osName[sizeof sys.osName * 6];
  HtmlEscape(sys.osName, osName);
  char target[128];
  Compose(target, "%s %s", osName, UpgradeStep(sys));
  char reason[kReasonSize];
  if (tmpl[0] != '\0') {
    FillTemplate(tmpl, target, reason);
  } else {
    // Without its text the verdict still needs a reason the interface shows.
    Compose(reason, "Please upgrade to %s first.", target);
  }
  WriteVerdict(kNo, reason, false);
  QUELB_LOG(LOG_ERR, "Version not enough");
  return kSoftCheckNotice;
}

// iSCSI LUNs on a nearly full volume block the update: the first such
// volume in volume order is named.
int CheckIscsiVolumes(const char *stringsPath) {
  QUELB_LOG_NAME("updater_util.c");
  VOL_INFO *volumes = VARKVolumeMountVolAllEnum(0, VOL_LOC_INTERNAL | VOL_LOC_EUNIT, 0);
  if (volumes == nullptr) return kGoOn;
  quelb::ScopeGuard freeVolumes([volumes] { VARKVolInfoListFree(volumes); });

  for (const VOL_INFO *vol = volumes; vol != nullptr; vol = vol->next) {
    if (VARKFSGetFSAvailSize(vol->mountPath) > kIscsiFullBytes) continue;
    bool holdsLuns = false;
    for (const char *conf : kLunConfs) {
      char path[kPathSize];
      snprintf(path, sizeof path, "%s%s", vol->mountPath, conf);
      QUELB_LIST *sections = QUELBListAlloc(kLunListSize);
      if (sections == nullptr) {
        QUELB_LOG(LOG_ERR, "Failed to allocate memory for list. " QUELB_ERR_FMT, QUELB_ERR_ARGS);
        QUELB_LOG(LOG_ERR, "Failed to pass free volume space hard check for iSCSI LUN updater.");
        return kSoftCheckNotice;
      }
      holdsLuns = QUELBFileIsRegular(path) && QUELBFileEnumSection(path, &sections) > 0;
      QUELBListFree(sections);
      if (holdsLuns) break;
    }
    if (!holdsLuns) continue;

    QUELB_LOG(LOG_ERR, "Out of free space for iSCSI LUN updater. root path: %s", vol->mountPath);
    char desc[kTextSize];
    ReadText(stringsPath, "full_volume_desc", desc);
    char mountPath[sizeof vol->mountPath * 6];
    HtmlEscape(vol->mountPath, mountPath);
    char bracketed[sizeof mountPath + 2];
    Compose(bracketed, "[%s]", mountPath);
    char reason[kTextSize];
    JoinWhole(reason, {desc, "<br>", bracketed});
    WriteVerdict(kNo, reason);
    QUELB_LOG(LOG_ERR, "Failed to pass free volume space hard check for iSCSI LUN updater.");
    return kSoftCheckNotice;
  }
  return kGoOn;
}

// On the active node of an HA pair, an installed system up to build 15016
// with the LDAP server enabled blocks the update.
int CheckHaLdap(const char *stringsPath) {
  QUELB_LOG_NAME("updater_util.c");
  if (VARKHaIsRunning() != 1) return kGoOn;
  SysVersion sys = {};
  if (!ReadInstalledVersion(&sys, "Failed to check ldap server enable state.")) {
    return kSoftCheckNotice;
  }
  if (sys.buildNumber > kHaLdapMaxBuild || VARKServiceIsEnabled("ldap-server") != 1) return kGoOn;

  char desc[kTextSize];
  ReadText(stringsPath, "ldap_with_vha_desc", desc);
  char reason[kTextSize];
  JoinWhole(reason, {desc, "<br>"});
  WriteVerdict(kNo, reason);
  QUELB_LOG(LOG_ERR, "Failed to check ldap server enable state.");
  return kSoftCheckNotice;
}

// Appends one list item for every package of table whose "enabled" marker
// is a regular file, in table order.
void ListEnabledPackages(const Package *table, QUELB_LIST **list) {
  QUELB_LOG_NAME("updater_util.c");
  for (const Package *pkg = table; pkg->id != nullptr; ++pkg) {
    char marker[kPathSize];
    int n = snprintf(marker, sizeof marker, "/var/packages/%s/enabled", pkg->id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof marker || !QUELBFileIsRegular(marker)) continue;
    char name[256];
    HtmlEscape(pkg->displayName, name);
    char item[kItemSize];
    Compose(item, "<li style=\"list-style-position: inside;\">%s</li>", name);
    if (QUELBListPush(list, item) < 0) QUELB_LOG(LOG_ERR, "Failed to append %s to list", item);
  }
}

// The package part of the informing reason into part: the enabled packages
// that are incompatible or no longer supported, each list under its
// heading; empty when there are none. False when a list cannot be made.
bool BuildPackagePart(const char *stringsPath, char (&part)[kReasonSize]) {
  QUELB_LOG_NAME("updater_util.c");
  part[0] = '\0';
  QUELB_LIST *incompatible = QUELBListAlloc(kListSize);
  quelb::ScopeGuard freeIncompatible([&incompatible] { QUELBListFree(incompatible); });
  QUELB_LIST *neverSupported = QUELBListAlloc(kListSize);
  quelb::ScopeGuard freeNeverSupported([&neverSupported] { QUELBListFree(neverSupported); });
  if (incompatible == nullptr || neverSupported == nullptr) {
    QUELB_LOG(LOG_ERR, "Failed to allocate list");
    return false;
  }
  ListEnabledPackages(kIncompatiblePackages, &incompatible);
  ListEnabledPackages(kNeverSupportedPackages, &neverSupported);
  if (incompatible->nItem == 0 && neverSupported->nItem == 0) return true;

  char incompatibleDesc[kTextSize];
  char neverSupportedDesc[kTextSize];
  ReadText(stringsPath, "incompatible_desc", incompatibleDesc);
  ReadText(stringsPath, "never_support_desc", neverSupportedDesc);
  char incompatibleItems[kJoinSize];
  char neverSupportedItems[kJoinSize];
  if (QUELBListDump2Str(incompatible, "", incompatibleItems, sizeof incompatibleItems) < 0)
    QUELB_LOG(LOG_ERR, "Failed to dump incompatible list to string");
  if (QUELBListDump2Str(neverSupported, "", neverSupportedItems, sizeof neverSupportedItems) < 0)
    QUELB_LOG(LOG_ERR, "Failed to dump never_support list to string");

  if (incompatible->nItem > 0 && neverSupported->nItem > 0) {
    Compose(part, "%s%s<br>%s%s<br>", incompatibleDesc, incompatibleItems, neverSupportedDesc,
            neverSupportedItems);
  } else if (incompatible->nItem > 0) {
    Compose(part, "%s%s<br>", incompatibleDesc, incompatibleItems);
  } else {
    Compose(part, "%s%s<br>", neverSupportedDesc, neverSupportedItems);
  }
  return true;
}

// The space part of the informing reason into part when internal volumes
// exist and none has room for twice the package's unpacked packages (or the
// volumes cannot be looked at); else empty. kGoOn, or the exit status when
// the package's record cannot be read.
int BuildSpacePart(const char *stringsPath, char (&part)[kTextSize]) {
  QUELB_LOG_NAME("updater_util.c");
  part[0] = '\0';
  quelb::UniqueMalloc<char> programPath(strdup(gProgramPath));
  if (programPath.get() == nullptr) {
    QUELB_LOG(LOG_ERR, "Failed to strdup, err=%m");
    QUELB_LOG(LOG_ERR, "soft check failed");
    return kSoftCheckNotice;
  }
  PatchVersion patch = {};
  int err = 0;
  if (UPDTGetPatchVersion(dirname(programPath.get()), &patch, &err) != 0) {
    QUELB_LOG(LOG_ERR, "Failed to get patch info, errorNum = %d", err);
    QUELB_LOG(LOG_ERR, "soft check failed");
    return kSoftCheckNotice;
  }

  InternalVolumeRoom room = {};
  const int walked = UPDTFindInternalVolumeRoom(patch.packageExtractSize, &room);
  bool noRoom = false;
  if (walked != 0) {
    if (walked == -2)
      QUELB_LOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", QUELBErrGet());
    noRoom = true;
  } else if (room.internal > 0) {
    QUELB_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", kSpaceTag,
              room.listed, room.external);
    noRoom = !room.found;
  }
  QUELB_LOG(LOG_ERR, "%s, err=%d", kSpaceTag, noRoom ? -1 : 0);
  if (noRoom) {
    char desc[kTextSize];
    ReadText(stringsPath, "full_volume_desc", desc);
    JoinWhole(part, {desc, "<br>"});
  }
  return kGoOn;
}

}  // namespace

int UPDTSoftCheck() noexcept {
  QUELB_LOG_NAME("updater_util.c");
  // The passive node of an HA pair has nothing to check.
  if (VARKHaIsRunning() == 1 && VARKHaIsActive() == 0) return 0;

  quelb::UniqueMalloc<char> programPath(strdup(gProgramPath));
  if (programPath.get() == nullptr) {
    QUELB_LOG(LOG_ERR, "Failed to strdup, err=%m");
    return kSoftCheckNotice;
  }
  char stringsPath[kPathSize];
  const int n = snprintf(stringsPath, sizeof stringsPath, "%s/texts/%s/strings",
                         dirname(programPath.get()), gMsgLanguage);
  // A verdict of an earlier check must not outlive this one.
  if (unlink(kReasonFile) != 0 && errno != ENOENT) {
    QUELB_LOG(LOG_ERR, "Failed to remove %s, err=%m", kReasonFile);
    return kSoftCheckNotice;
  }
  // A cut path would name another file.
  if (n < 0 || static_cast<size_t>(n) >= sizeof stringsPath || !QUELBFileIsRegular(stringsPath)) {
    QUELB_LOG(LOG_ERR, "Failed to get strings! %s" QUELB_ERR_FMT, stringsPath, QUELB_ERR_ARGS);
    return kSoftCheckNotice;
  }

  int status = CheckInstalledVersion(stringsPath);
  if (status != kGoOn) return status;
  status = CheckIscsiVolumes(stringsPath);
  if (status != kGoOn) return status;
  status = CheckHaLdap(stringsPath);
  if (status != kGoOn) return status;

  char packagePart[kReasonSize];
  if (!BuildPackagePart(stringsPath, packagePart)) {
    QUELB_LOG(LOG_ERR, "soft check failed");
    return kSoftCheckNotice;
  }
  char spacePart[kTextSize];
  status = BuildSpacePart(stringsPath, spacePart);
  if (status != kGoOn) return status;

  char reason[kReasonSize] = "";
  if (packagePart[0] != '\0' || spacePart[0] != '\0')
    Compose(reason, "%s%s", packagePart, spacePart);
  WriteVerdict(kYes, reason);
  if (reason[0] == '\0') return 0;
  QUELB_LOG(LOG_ERR, "Inform user or block update flow");
  return kSoftCheckNotice;
}
