#include "support/conf.h"

#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/file.h"
#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

namespace {

// The system information files behind the capability flags.
constexpr const char kVarkinfoDefaults[] = "/etc.defaults/varkinfo.conf";
constexpr const char kVarkinfoCurrent[] = "/etc/varkinfo.conf";

// Markers that keep an answer for later processes.
constexpr const char kDualHead[] = "/tmp/.dualhead";
constexpr const char kNotDualHead[] = "/tmp/.not.dualhead";
constexpr const char kHaRunning[] = "/tmp/.ha.running";
constexpr const char kHaNotRunning[] = "/tmp/.ha.not.running";
constexpr const char kHaRoleActive[] = "/tmp/ha_role_active";

// Per-process caches: a computed flag and the value, or -1 for "not asked
// yet".
int g_usbkelvane_computed = 0;
int g_usbkelvane = 0;
int g_raid_computed = 0;
int g_raid = 0;
int g_sas = -1;
int g_uart2_computed = 0;
int g_uart2 = 0;
int g_dual_head = -1;

// True when path is a regular file this process can open for reading, so a
// "no" read from it is the file's own answer and not a consequence of a
// missing or unreadable file.
bool VarkinfoReadable(const char *path) noexcept {
  quelb::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// A marker counts only when root made its name (another account's file,
// link, directory, or second name of a file counts as no marker); then as
// always: an HA marker when it is a regular file, a link to one included.
bool HasMarker(const char *path) noexcept {
  struct stat st;
  return quelb::IsRootMade(path) && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A dual-head marker tells by its existence, whatever kind of object it is,
// as long as root made its name.
bool HasDualHeadMarker(const char *path) noexcept {
  return quelb::IsRootMade(path) && access(path, F_OK) == 0;
}

// Puts a marker down where none counts, and logs the touch's line where it
// fails. What root made at the name (a directory, a FIFO, a link) is touched
// as it always was: it stands as it is, and what takes no file fails. In the
// sticky /tmp nobody else can take a name of root's away between the look and
// the touch. Whatever another account put there is replaced by root's own
// empty file, made afresh and never written through. 0 / -1.
int PutMarker(const char *path) noexcept {
  QUELB_LOG_NAME("file_touch.c");
  if (quelb::IsRootMade(path)) return QUELBFileTouch(path);
  if (quelb::CreateFresh(path, O_WRONLY, 0644)) return 0;
  QUELB_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
  return -1;
}

}  // namespace

// 1 when key is "yes" in any letter case in the defaults file. The value is
// read into 5 bytes, so a longer value is no.
int QUELBConfKeyIsYes(const char *key) noexcept {
  if (!key) return 0;
  char value[5] = {};
  if (QUELBFileGetKeyValue(kVarkinfoDefaults, key, value, sizeof value, 0) <= 0) return 0;
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

// "usbkelvane" of the defaults file, read once per process.
int QUELBIsUsbkelvane() noexcept {
  if (!g_usbkelvane_computed) {
    g_usbkelvane_computed = 1;
    g_usbkelvane = QUELBConfKeyIsYes("usbkelvane");
  }
  return g_usbkelvane;
}

// "supportraid" of the defaults file, read once per process.
int QUELBConfSupportRaid() noexcept {
  if (!g_raid_computed) {
    g_raid_computed = 1;
    g_raid = QUELBConfKeyIsYes("supportraid");
  }
  return g_raid;
}

// "supportsas" of the defaults file, read once per process.
int QUELBConfSupportSas() noexcept {
  if (g_sas == -1) g_sas = QUELBConfKeyIsYes("supportsas");
  return g_sas;
}

// 1 when "supportuart2" of the defaults file is exactly "yes" (lower case).
// Read once per process.
int QUELBConfSupportUart2() noexcept {
  if (!g_uart2_computed) {
    g_uart2_computed = 1;
    char value[512] = {};
    if (QUELBFileGetKeyValue(kVarkinfoDefaults, "supportuart2", value, sizeof value, 0) > 0 &&
        strcmp(value, "yes") == 0)
      g_uart2 = 1;
  }
  return g_uart2;
}

// Dual-head capability. A marker under /tmp keeps the answer for later
// processes; the positive marker wins when both exist. A "no" is kept only
// when the defaults file could be read, so a file that is missing or
// unreadable at the time is asked again by the next process.
int QUELBConfSupportDualHead() noexcept {
  QUELB_LOG_NAME("conf_support_dual_head.c");
  if (g_dual_head != -1) return g_dual_head;
  if (HasDualHeadMarker(kDualHead)) return g_dual_head = 1;
  if (HasDualHeadMarker(kNotDualHead)) return g_dual_head = 0;

  g_dual_head = QUELBFileCheckKeyValue(kVarkinfoDefaults, "support_dual_head", "yes", 0);
  const char *marker = nullptr;
  if (g_dual_head == 1)
    marker = kDualHead;
  else if (VarkinfoReadable(kVarkinfoDefaults))
    marker = kNotDualHead;
  if (marker && PutMarker(marker) != 0) QUELB_LOG(LOG_ERR, "Failed to touch '%s'", marker);
  return g_dual_head;
}

// HA running: "support_ha" in the defaults file and "runha" in the current
// file both yes. Not cached; a "no" read from a readable file is kept in a
// marker for later calls and processes.
int VARKHaIsRunning() noexcept {
  if (HasMarker(kHaRunning)) return 1;
  if (HasMarker(kHaNotRunning)) return 0;

  const char *answered_by = kVarkinfoDefaults;
  if (QUELBFileCheckKeyValue(kVarkinfoDefaults, "support_ha", "yes", 0)) {
    answered_by = kVarkinfoCurrent;
    if (QUELBFileCheckKeyValue(kVarkinfoCurrent, "runha", "yes", 0)) return 1;
  }
  if (VarkinfoReadable(answered_by)) PutMarker(kHaNotRunning);
  return 0;
}

// 1 when HA is running and this node holds the active role.
int VARKHaIsActive() noexcept { return VARKHaIsRunning() == 1 && HasMarker(kHaRoleActive) ? 1 : 0; }
