// The reboot replacement: install, restore, the entry test and the
// scheduled power-on.
#include "updater/reboot.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "support/device_request.h"
#include "support/external/external.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/proc.h"

namespace {

constexpr const char kReboot[] = "/sbin/reboot";
// "%s.bak" of kReboot: the system's own reboot program while the updater
// stands in its place.
constexpr const char kRebootBackup[] = "/sbin/reboot.bak";
constexpr const char kHalt[] = "/sbin/halt";
constexpr const char kPoweroff[] = "/sbin/poweroff";

constexpr const char kOxletPidFile[] = "/var/run/oxlet.pid";
constexpr const char kOxletName[] = "oxlet";
constexpr int kOxletChecks = 5;

// The BIOS clock: second, minute and hour in bytes 0, 1 and 2.
constexpr unsigned long kBiosClockRequest = 0xC0074B05;  // _IOWR('K', 5, 7 bytes)
constexpr size_t kBiosClockSize = 7;

bool InInstaller() noexcept { return access("/initrd", F_OK) != 0; }

// Runs cmd through the shell: its exit status; 255 when the shell could not
// be run, 128 + the signal when the shell was killed (a copy or link cut
// short is no success).
int RunShell(const char *cmd) noexcept {
  const int status = system(cmd);
  if (status == -1) return 255;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Runs the shell command fmt with the reboot program and target filled in
// (as fmt's two "%s"): its exit status as RunShell gives it.
int RunWithPaths(const char *fmt, const char *target) noexcept {
  char cmd[256];
  snprintf(cmd, sizeof cmd, fmt, kReboot, target);
  return RunShell(cmd);
}

// Removes path; a path that is already gone counts as removed.
bool RemoveIfPresent(const char *path) noexcept { return unlink(path) == 0 || errno == ENOENT; }

// Undoes a failed install: the system's reboot program goes back to its
// place (over whatever the install left there), and halt and poweroff that
// the install removed become links to it, as the restore leaves them.
void UndoInstall(bool poweroffRemoved, bool haltRemoved) noexcept {
  QUELB_LOG_NAME("updater_reboot.c");
  if (rename(kRebootBackup, kReboot) != 0) {
    QUELB_LOG(LOG_ERR, "failed to put back reboot binary, errno = %d.", errno);
  }
  const char *removed[] = {poweroffRemoved ? kPoweroff : nullptr, haltRemoved ? kHalt : nullptr};
  for (const char *path : removed) {
    if (!path) continue;
    if (!RemoveIfPresent(path) || symlink(kReboot, path) != 0) {
      QUELB_LOG(LOG_ERR, "failed to link %s to %s, errno = %d.", path, kReboot, errno);
    }
  }
}

// True when pid is still the daemon: its command name is "oxlet".
bool NamesOxlet(int pid) noexcept {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", pid);
  quelb::UniqueFd comm(open(path, O_RDONLY | O_CLOEXEC));
  if (!comm) return false;
  char name[32] = {};
  const ssize_t n = read(comm.get(), name, sizeof name - 1);
  if (n <= 0) return false;
  name[strcspn(name, "\n")] = '\0';
  return strcmp(name, kOxletName) == 0;
}

// Waits up to five seconds for the daemon named by the pid file to end,
// then kills it, as long as its pid still names it.
void WaitForOxlet() noexcept {
  QUELB_LOG_NAME("updater_reboot.c");
  const int pid = QUELBFileReadUInt(kOxletPidFile);
  if (pid <= 0) return;
  for (int left = kOxletChecks; left > 0; --left) {
    if (!QUELBProcAlive(pid)) return;
    QUELB_LOG(LOG_ERR, "Waiting for oxlet terminatation --- %d", left);
    sleep(1);
  }
  // The daemon may have ended meanwhile and its pid gone to another
  // process, which must not be killed.
  if (!NamesOxlet(pid)) {
    QUELB_LOG(LOG_ERR, "pid %d is no longer oxlet, not killed", pid);
    return;
  }
  QUELB_LOG(LOG_ERR, "Send SIGKILL to Oxlet");
  kill(pid, SIGKILL);
  sleep(3);
}

}  // namespace

int UPDTInstallRebootHook() noexcept {
  QUELB_LOG_NAME("updater_reboot.c");
  // A second install would put the updater over the system's own program
  // in the set-aside place, and the program would be lost.
  struct stat st;
  if (lstat(kRebootBackup, &st) == 0) {
    QUELB_LOG(LOG_ERR, "backup file already exists, reboot already replaced.");
    return -1;
  }
  if (rename(kReboot, kRebootBackup) != 0) {
    QUELB_LOG(LOG_ERR, "failed to backup reboot binary.");
    return -1;
  }
  bool poweroffRemoved = false;
  bool haltRemoved = false;
  quelb::ScopeGuard undo([&] { UndoInstall(poweroffRemoved, haltRemoved); });

  if (!InInstaller()) {
    if (unlink(kPoweroff) != 0) {
      QUELB_LOG(LOG_ERR, "failed to remove original poweroff.");
      return -1;
    }
    poweroffRemoved = true;
    if (unlink(kHalt) != 0) {
      QUELB_LOG(LOG_ERR, "failed to remove original halt.");
      return -1;
    }
    haltRemoved = true;
    int status = RunWithPaths("/bin/cp -af %s.bak %s", kPoweroff);
    if (status != 0) {
      QUELB_LOG(LOG_ERR, "failed to create new poweroff.");
      return status;
    }
    status = RunWithPaths("/bin/cp -af %s.bak %s", kHalt);
    if (status != 0) {
      QUELB_LOG(LOG_ERR, "failed to create new halt.");
      return status;
    }
  }
  char cmd[256];
  snprintf(cmd, sizeof cmd, "/bin/cp -af updater %s", kReboot);
  const int status = RunShell(cmd);
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "failed to create new reboot.");
    return status;
  }
  undo.dismiss();
  return 0;
}

int UPDTRestoreRebootHook() noexcept {
  QUELB_LOG_NAME("updater_reboot.c");
  if (access(kRebootBackup, F_OK) != 0) {
    QUELB_LOG(LOG_ERR, "backup file does not exist.");
    return -1;
  }
  // What a failed install left missing needs no removal: the restore still
  // brings the system's programs back.
  if (!RemoveIfPresent(kReboot)) {
    QUELB_LOG(LOG_ERR, "failed to remove replaced reboot.");
    return -1;
  }
  if (rename(kRebootBackup, kReboot) != 0) {
    QUELB_LOG(LOG_ERR, "failed to restore reboot binary.");
    return -1;
  }
  if (InInstaller()) return 0;
  if (!RemoveIfPresent(kPoweroff)) {
    QUELB_LOG(LOG_ERR, "failed to remove replaced poweroff.");
    return -1;
  }
  if (!RemoveIfPresent(kHalt)) {
    QUELB_LOG(LOG_ERR, "failed to remove replaced halt.");
    return -1;
  }
  int status = RunWithPaths("/bin/ln -s %s %s", kPoweroff);
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "failed to restore poweroff.");
    return status;
  }
  status = RunWithPaths("/bin/ln -s %s %s", kHalt);
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "failed to restore halt.");
    return status;
  }
  return 0;
}

int UPDTRebootMode(const char *argv0) noexcept {
  QUELB_LOG_NAME("updater_reboot.c");
  if (!argv0) {
    QUELB_LOG(LOG_ERR, "Invalid parameter.");
    return -1;
  }
  const char *slash = strrchr(argv0, '/');
  const char *name = slash ? slash + 1 : argv0;
  if (strcmp(name, "reboot") != 0) return 1;
  // Without a programmed power-on the appliance would stay off: it keeps
  // running instead.
  if (UPDTScheduleNextPowerOn() != 0) return -1;
  if (RunShell(kPoweroff) != 0) {
    QUELB_LOG(LOG_ERR, "failed to power off.");
    return -1;
  }
  return 0;
}

int UPDTScheduleNextPowerOn() noexcept {
  QUELB_LOG_NAME("updater_reboot.c");
  WaitForOxlet();

  uint8_t second = 0;
  uint8_t minute = 0;
  uint8_t hour = 0;
  uint8_t advance = 0;
  if (!InInstaller()) {
    tzset();
    const time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local)) {
      QUELB_LOG(LOG_ERR, "Failed to get current time.");
      return -1;
    }
    second = static_cast<uint8_t>(local.tm_sec);
    minute = static_cast<uint8_t>(local.tm_min);
    hour = static_cast<uint8_t>(local.tm_hour);
    advance = 2;
  } else {
    quelb::UniqueFd bios(VARKBiosOpen());
    if (!bios) {
      QUELB_LOG(LOG_ERR, "Failed to get device.");
      return -1;
    }
    unsigned char clock[kBiosClockSize] = {};
    if (quelb::DeviceRequest(bios.get(), kBiosClockRequest, clock, sizeof clock) < 0) {
      QUELB_LOG(LOG_ERR, "Failed to get current time.");
      return -1;
    }
    second = clock[0];
    minute = clock[1];
    hour = clock[2];
    advance = 1;
  }

  minute = static_cast<uint8_t>(minute + advance + (second >= 30 ? 1 : 0));
  if (minute > 59) {
    minute = static_cast<uint8_t>(minute - 60);
    hour = static_cast<uint8_t>(hour + 1);
  }
  if (hour > 23) hour = static_cast<uint8_t>(hour - 24);

  AUTO_POWER_ON schedule = {};
  schedule.count = 1;
  schedule.enabled = 1;
  schedule.entries[0] = {minute, hour, 0x7F};
  if (VARKExternalAutoPowerOnHwSet(&schedule) < 0) {
    QUELB_LOG(LOG_ERR, "Failed to set next power-on. please do it manually.");
    return -1;
  }
  return 0;
}
