// The updater program: start-up, command line and dispatch to the modes.
#include "updater/updater.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/conf.h"
#include "support/error.h"
#include "support/internal/source.h"
#include "updater/bios.h"
#include "updater/boot_files.h"
#include "updater/capacity.h"
#include "updater/factory.h"
#include "updater/hooks.h"
#include "updater/settings.h"
#include "updater/soft_check.h"
#include "updater/status.h"
#include "updater/update_run.h"

char gWorkVolume[kWorkVolumeMax + 1];
char gUpdateDir[kUpdateDirMax + 1];
char gMsgLanguage[kMsgLanguageMax + 1];
char gProgramPath[kProgramPathMax + 1];
int gGroupUpdate;
int gEmmcBoot;
int gInstaller;
PatchInfo gPatchTable[kPatchTableRows + 1];
int gPatchCount;
int gArchiveMoved;

namespace {

constexpr const char kOptions[] = "hgxspv:ir:d:a:f:b:k:l:";
constexpr const char kNcqScript[] = "/usr/vark/etc/rc.d/J30DisableNCQ.sh";

void PrintUsage() {
  fputs("updater: brings the system to the version of an unpacked update package\n", stdout);
  fputs(
      "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
      " -g: for group update\n"
      " -v: specify an avaible volume for upgrade task.\n"
      " -x: decompress hda1.tgz to VarkUpgrade.tar, default to mv hda1.tgz to "
      "VarkUpgrade.tar.gz\n"
      " -d: specify an upd@ter path and check version of system on disk.\n"
      " -a: check the recover patch is available or not.\n"
      " -k: execute pre/post hook\n"
      " -f: update factory partition.\n"
      " -b: update bios.\n",
      stdout);
}

// Copies src into a setting of N bytes, cut to fit.
template <size_t N>
void SetText(char (&dst)[N], const char *src) {
  snprintf(dst, N, "%s", src);
}

// True when text holds only letters, digits and "/._-@+:", the characters of
// the appliance's volume paths.
bool IsVolumePathText(const char *text) {
  for (const char *p = text; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    strchr("/._-@+:", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

// A value that names a path must fit its setting whole and hold nothing that
// a shell command built from it would read as more than a name. The package
// directories of -f and -b may have any name an update directory may have;
// the work volume and the recovery-patch root keep to the characters of
// volume paths.
bool IsPathValueOk(int opt, const char *value, size_t max) {
  QUELB_LOG_NAME("updater.c");
  size_t len = strlen(value);
  if (len > max) {
    QUELB_LOG(LOG_ERR, "updater: value of -%c is longer than %zu characters", opt, max);
    return false;
  }
  const bool packageDir = opt == 'f' || opt == 'b';
  if (packageDir ? !UPDTIsPathShellSafe(value) : !IsVolumePathText(value)) {
    QUELB_LOG(LOG_ERR, "updater: value of -%c holds a character not allowed in a path", opt);
    return false;
  }
  return true;
}

// An option error ends the program before any mode runs.
int RefuseOption() {
  UPDTSetProgress('A', -21);
  return -1;
}

}  // namespace

int UpdaterMain(int argc, char **argv) {
  QUELB_LOG_NAME("updater.c");
  // Whatever started the program: what it creates (the staged system, the
  // status files, the copies on the system and boot partitions) is never
  // writable by other users.
  umask(022);
  gEmmcBoot = QUELBConfKeyIsYes("support_emmc_boot");
  QUELB_LOG(LOG_ERR, "Start of the updater...");
  UPDTLogWrite("Start of the update...");
  SetText(gWorkVolume, "/volume1");
  SetText(gMsgLanguage, "enu");

  char recoverRoot[kRecoverRootMax + 1] = {0};
  int checkRecover = 0, checkDisk = 0, softCheck = 0, hookPre = 0, hookPost = 0;
  UpdateRunFlags run = {};

  int opt;
  while ((opt = getopt(argc, argv, kOptions)) != -1) {
    switch (opt) {
      case 'h':
        PrintUsage();
        return 0;
      case 'g':
        gGroupUpdate = 1;
        if (gEmmcBoot) SetText(gWorkVolume, "/tmp");
        break;
      case 'x':
        run.alwaysUnpack = 1;
        break;
      case 's':
        run.finalStageS = 1;
        break;
      case 'p':
        SetText(gProgramPath, argv[0]);
        softCheck = 1;
        break;
      case 'i':
        run.migrationBackup = 1;
        break;
      case 'v':
      case 'r':
      case 'd':
        if (!IsPathValueOk(opt, optarg, kWorkVolumeMax)) return RefuseOption();
        SetText(gWorkVolume, optarg);
        if (opt == 'r') run.smallUpdate = 1;
        if (opt == 'd') checkDisk = 1;
        break;
      case 'a':
        if (!IsPathValueOk(opt, optarg, kRecoverRootMax)) return RefuseOption();
        SetText(recoverRoot, optarg);
        checkRecover = 1;
        break;
      case 'f':
        if (!IsPathValueOk(opt, optarg, kUpdateDirMax)) return RefuseOption();
        return UPDTModeFactoryUpdate(optarg);
      case 'b':
        if (!IsPathValueOk(opt, optarg, kUpdateDirMax)) return RefuseOption();
        return UPDTModeBiosUpdate(optarg);
      case 'k':
        if (strcmp(optarg, "pre") == 0) {
          hookPre = 1;
        } else if (strcmp(optarg, "post") == 0) {
          hookPost = 1;
        } else {
          QUELB_LOG(LOG_ERR, "updater: invalid option for -k [pre/post]");
          return RefuseOption();
        }
        break;
      case 'l':
        // The language names a directory of the strings files.
        if (strchr(optarg, '/')) {
          QUELB_LOG(LOG_ERR, "updater: value of -l holds a character not allowed in a path");
          return RefuseOption();
        }
        if (optarg[0] != '\0') SetText(gMsgLanguage, optarg);
        break;
      default:
        QUELB_LOG(LOG_ERR, "updater: invalid option [%c]", opt);
        return RefuseOption();
    }
  }

  if (access("/initrd", F_OK) != 0) gInstaller = 1;
  if (gInstaller && access(kNcqScript, F_OK) == 0 && system(kNcqScript) == 0)
    QUELB_LOG(LOG_ERR, "Disable NCQ done");

  if (checkDisk) {
    if (gInstaller) return UPDTModeCheckDiskVersion(gWorkVolume);
    QUELB_LOG(LOG_ERR, "Bad parameters: is network install: %d", 0);
    return -1;
  }
  if (checkRecover) return UPDTModeCheckRecoverPatch(recoverRoot);
  if (!gInstaller) {
    if (softCheck) return UPDTSoftCheck();
    if (hookPre) return UPDTHookRunAll(1);
    if (hookPost) return UPDTHookRunAll(0);
  }
  return UPDTUpdateRun(argv[0], &run);
}
