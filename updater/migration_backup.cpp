// The system-migration backup onto the installed system's patch folder.
#include "updater/migration_backup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <string_view>

#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/proc.h"
#include "support/system_file.h"
#include "updater/boot_files.h"
#include "updater/capacity.h"
#include "updater/status.h"

namespace {

constexpr char kRootMount[] = "/tmpRoot";
constexpr char kPatchDir[] = "/.vark/patch";
constexpr char kChecksumFile[] = "checksum.vark";
constexpr char kRecoverFile[] = "/tmp/checksum.vark.recover";
constexpr int kMaxFiles = 32;

// Advisory: logs when the system partition lacks room for the files.
bool CheckSpace(char (*names)[SYSTEM_PATCH_NAME_SIZE], int count) {
  QUELB_LOG_NAME("updater.c");
  struct statfs sf;
  if (statfs(kRootMount, &sf) != 0) {
    QUELB_LOG(LOG_ERR, "failed to statfs %s", kRootMount);
    QUELB_LOG(LOG_ERR, "not enough space for backup vark image.");
    return false;
  }
  // More free bytes than an int64 holds are as good as INT64_MAX.
  int64_t freeBytes;
  if (__builtin_mul_overflow(sf.f_bsize, sf.f_bavail, &freeBytes)) freeBytes = INT64_MAX;
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (stat(names[i], &st) != 0) {
      QUELB_LOG(LOG_ERR, "can't stat file %s", names[i]);
      return true;
    }
    freeBytes -= static_cast<int64_t>(st.st_blocks) * 512;
  }
  if (freeBytes < 0) QUELB_LOG(LOG_ERR, "not enough space.");
  return true;
}

// Puts the lines collected in `lines` at the recover file's name, whole:
// true when they stand there.
bool PutRecoverLines(int lines) {
  QUELB_LOG_NAME("updater.c");
  struct stat st;
  if (fstat(lines, &st) != 0) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  quelb::UniqueMalloc<char> text(static_cast<char *>(malloc(size + 1)));
  if (!text.get()) return false;
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(lines, text.get() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return quelb::WriteFresh(kRecoverFile, std::string_view(text.get(), size), 0644, kSourceName) ==
         0;
}

// Copies the files and collects their checksum lines into the folder: true
// when everything reached it.
bool FillFolder(char (*names)[SYSTEM_PATCH_NAME_SIZE], int count, const char *folder) {
  QUELB_LOG_NAME("updater.c");
  // The lines of an earlier backup go at once. A directory of root's at the
  // name stays (nobody else can put one there or take it away), and the
  // backup fails at the first file.
  const bool rootsDir = quelb::IsRootDir(kRecoverFile);
  if (!rootsDir) quelb::ClearName(kRecoverFile);
  // The lines are collected in a file of this process that has no name,
  // which nothing outlives, and put at the recover file's name whole (under
  // a fresh name beside it first) on every way out, whatever another account
  // put there meanwhile: all of them before the copy below reads it by the
  // name, those collected so far after a failure.
  quelb::UniqueFd lines;
  quelb::ScopeGuard put([&lines] {
    if (lines) PutRecoverLines(lines.get());
  });
  for (int i = 0; i < count; ++i) {
    const char *name = names[i];
    if (QUELBProcExecl("/bin/cp", kProgramFlags, "-f", "--", name, folder, nullptr) != 0) {
      QUELB_LOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)", name, folder);
      return false;
    }
    if (!lines && !rootsDir) lines.reset(memfd_create("checksum.vark.recover", MFD_CLOEXEC));
    const int status = lines ? UPDTAppendChecksumLines(name, lines.get()) : kChecksumLinesFailed;
    if (status != kChecksumLinesFound) {
      QUELB_LOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", name, status);
      return false;
    }
  }
  put.dismiss();
  if (lines && !PutRecoverLines(lines.get())) {
    QUELB_LOG(LOG_ERR, "failed to update recover patch checksum");
    return false;
  }
  char target[1100];
  snprintf(target, sizeof target, "%s/%s", folder, kChecksumFile);
  // The copies are on disk before the checksum file that describes them.
  if (count != 0 && UPDTSyncFileSystem(folder) != 0) {
    QUELB_LOG(LOG_ERR, "failed to sync %s [%m]", folder);
    return false;
  }
  // Without any file there is no recover file, and nothing backed up.
  if (count == 0 ||
      QUELBProcExecl("/bin/cp", kProgramFlags, "-af", "--", kRecoverFile, target, nullptr) != 0) {
    QUELB_LOG(LOG_ERR, "failed to update recover patch checksum");
    return false;
  }
  return true;
}

}  // namespace

int UPDTMigrationBackup() noexcept {
  QUELB_LOG_NAME("updater.c");
  char names[kMaxFiles][SYSTEM_PATCH_NAME_SIZE] = {};
  int count = 0;
  if (VARKSystemPatchFileGet(".", names, sizeof names, &count) < 0) {
    QUELB_LOG(LOG_ERR, "fail to get system patch file names");
    return -1;
  }

  // A model without a system partition device leaves dev empty, which
  // UPDTMountRoot refuses.
  char dev[32] = {};
  VARKDiskSysDevicePathGet(dev, sizeof dev);
  // Every user of the mount point unmounts what it mounted there: the
  // system partition found there was left by a run that did not end, and
  // this backup takes it over.
  if (UPDTIsRootMounted(dev)) {
    QUELB_LOG(LOG_ERR, "%s was left mounted by a run that did not end: taken over", kRootMount);
  }
  if (UPDTMountRoot(dev) != 0) {
    QUELB_LOG(LOG_ERR, "fail to mount root partition at %s", kRootMount);
    return -1;
  }
  // The system partition is unmounted again on every end; a file system of
  // another device that it was mounted over stays.
  quelb::ScopeGuard unmount([] { UPDTUnmount(kRootMount); });

  char folder[1024];
  snprintf(folder, sizeof folder, "%s%s", kRootMount, kPatchDir);
  if (!CheckSpace(names, count)) return -1;

  char cmd[1100];
  snprintf(cmd, sizeof cmd, "/bin/rm -rf %s", folder);
  int status = UPDTShellStatus(cmd);
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "fail to clear vark boot folder (%s). WEXITSTATUS()=%d", folder, status);
  }
  snprintf(cmd, sizeof cmd, "/bin/mkdir -p %s", folder);
  status = UPDTShellStatus(cmd);
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "fail to create vark boot folder (%s). WEXITSTATUS()=%d", folder, status);
    QUELB_LOG(LOG_ERR, "fail to make vark boot folder (%s).", folder);
    return -1;
  }

  if (!FillFolder(names, count, folder)) {
    QUELB_LOG(LOG_ERR, "fail to back up image to %s", folder);
    return -1;
  }
  QUELB_LOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", folder);
  return 0;
}
