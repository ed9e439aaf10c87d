// The BIOS step: flash "bios.ROM" with the package's flash tool; and mode -b.
#include "updater/bios.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "support/error.h"
#include "support/internal/source.h"
#include "support/proc.h"
#include "support/system_file.h"
#include "updater/settings.h"
#include "updater/update_dir.h"

namespace {

constexpr const char kBiosImage[] = "bios.ROM";
constexpr const char kFlashTool[] = "H2OFFT-Lx64";
constexpr const char kFlashToolConfig[] = "platform.ini";
constexpr const char kModuleFile[] = "phy_alloc_0810_x64.ko";
constexpr const char kModuleName[] = "phy_alloc";
constexpr const char kMemDevice[] = "/dev/mem";
constexpr int kErrBios = 21;

// Everything between the presence test of the image and the removal of the
// module: 0 when the BIOS was flashed, else -1.
int FlashBios() noexcept {
  QUELB_LOG_NAME("updater.c");
  char model[32] = {};
  if (VARKHwVersionGet(model, sizeof(model)) < 0) {
    QUELB_LOG(LOG_ERR, "Failed to get model");
    return -1;
  }
  struct utsname uts;
  if (uname(&uts) != 0) {
    QUELB_LOG(LOG_ERR, "fail to get architecture type");
    return -1;
  }

  char module[4096];
  snprintf(module, sizeof(module), "/lib/modules/%s", kModuleFile);
  if (access(kFlashToolConfig, F_OK) != 0 || access(kFlashTool, F_OK) != 0 ||
      access(module, F_OK) != 0) {
    QUELB_LOG(LOG_ERR, "Bios upgrade needed file not exist, skip BIOS updating");
    return -1;
  }

  if (mknod(kMemDevice, S_IFCHR | 0640, makedev(1, 1)) != 0) {
    if (errno != EEXIST) {
      QUELB_LOG(LOG_ERR, "fail to mknod /dev/mem, errno=%d", errno);
      return -1;
    }
  } else {
    // mknod applies the umask; the node's mode is fixed.
    chmod(kMemDevice, 0640);
  }

  if (QUELBProcExec("/sbin/insmod", module, nullptr, nullptr, nullptr) != 0) {
    QUELB_LOG(LOG_ERR, "insert module failed!");
    return -1;
  }

  char cmd[4096];
  snprintf(cmd, sizeof(cmd), "./%s %s -BIOS -ALL -N", kFlashTool, kBiosImage);
  int status = system(cmd);
  // Only a tool that exited by itself with 0 or 4 has flashed the BIOS. A
  // shell that could not be started or waited for counts as status 255; a
  // shell killed by a signal (or a tool it ran in its own place) counts as
  // 128 + the signal, as the shell reports a killed tool: either may have
  // left a half-written BIOS behind.
  int exitStatus = 255;
  if (status != -1) {
    exitStatus = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
  if (status == -1 || !WIFEXITED(status) || (exitStatus & 0xFB) != 0) {
    QUELB_RECORD(QUELB_ERR_CHILD);
    QUELB_LOG(LOG_ERR, "%s failed! %d", cmd, exitStatus);
    return -1;
  }
  return 0;
}

}  // namespace

int UPDTUpdateBios() noexcept {
  QUELB_LOG_NAME("updater.c");
  int result = 0;
  if (access(kBiosImage, F_OK) != 0) {
    QUELB_LOG(LOG_ERR,
              "No image provided, skip BIOS updating. System updating sequence continue...\n");
  } else {
    result = FlashBios();
  }
  QUELBProcExec("/sbin/rmmod", kModuleName, nullptr, nullptr, nullptr);
  return result;
}

int UPDTUpdateBiosAlias() noexcept { return UPDTUpdateBios(); }

int UPDTModeBiosUpdate(const char *dir) noexcept {
  QUELB_LOG_NAME("updater.c");
  snprintf(gUpdateDir, sizeof(gUpdateDir), "%s", dir);
  if (const int code = UPDTEnterPackageDir(dir, nullptr)) return code;
  if (UPDTUpdateBios() == -1) {
    QUELB_LOG(LOG_ERR, "fail to upgrade BIOS");
    return kErrBios;
  }
  return 0;
}
