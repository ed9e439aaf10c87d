// The boot-file table and the boot-partition update, and mode -a.

#include "updater/boot_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "support/boot/boot_lock.h"
#include "support/checksum.h"
#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/internal/temp_file.h"
#include "support/internal/unique.h"
#include "support/internal/write.h"
#include "updater/settings.h"
#include "updater/status.h"
#include "updater/version.h"

// "%s(%d): " messages carry the function's name and the line.
#define FN_LOG(fn, fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, fn, __LINE__, ##__VA_ARGS__)

const PatchInfo kBootPatchTemplate[kBootPatchRows] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vender", 0, 0, 0, 0, 0, 0, 0},
    {"grub_cksum.vark", "grub_cksum.vark", 0, 0, 0, 0, 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 0, 0},
    {"updater", "updater", 0, 0, 0, 0, 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0, 0, 0, 0, 0},
    {"checksum.vark", "checksum.vark", 0, 0, 0, 0, 0, 0, 0},
};

namespace {

constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kChecksumFile[] = "checksum.vark";
constexpr size_t kPathBuffer = 4096;
// Where the install collects the boot partition's new checksum lines:
// "/tmp/%s.tmp" of kChecksumFile.
constexpr char kCollectFile[] = "/tmp/checksum.vark.tmp";

bool Is(const char *a, const char *b) { return strcmp(a, b) == 0; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the len bytes at text hold needle (ASCII letters in any case,
// whatever the locale).
bool HoldsNoCase(const char *text, size_t len, const char *needle, size_t needleLen) {
  for (size_t at = 0; at + needleLen <= len; ++at) {
    size_t i = 0;
    while (i < needleLen && AsciiLower(text[at + i]) == AsciiLower(needle[i])) ++i;
    if (i == needleLen) return true;
  }
  return false;
}

// Rows a backup can cover: those of the boot-file table.
constexpr int kMaxBackupRows = kBootPatchRows;

// The rows of table that the complete backup in folder covers, from the
// list its marker holds: true when folder holds a complete backup.
bool ReadCompleteBackup(const char *folder, const PatchInfo *table, int count, bool *covered) {
  char path[kPathBuffer];
  if (!UPDTFormatText(path, sizeof path, "%s/%s", folder, kBootBackupComplete)) return false;
  quelb::UniqueFile list(fopen(path, "re"));
  if (!list) return false;
  bool listed[kMaxBackupRows] = {};
  char line[256];
  while (fgets(line, sizeof line, list.get()) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    for (int i = 0; i < count; ++i) {
      if (Is(table[i].part, line)) listed[i] = true;
    }
  }
  if (ferror(list.get())) return false;
  memcpy(covered, listed, sizeof listed);
  return true;
}

// Marks the backup in folder complete once its copies are on disk: the
// marker lists the parts it covers (a part without a copy was not on the
// partition), and appears whole or not at all.
bool MarkBackupComplete(const char *folder, const PatchInfo *table, int count,
                        const bool *covered) {
  QUELB_LOG_NAME("updater.c");
  char path[kPathBuffer];
  if (!UPDTFormatText(path, sizeof path, "%s/%s", folder, kBootBackupComplete)) return false;
  quelb::TempFile marker;
  bool ok = UPDTSyncFileSystem(folder) == 0 && marker.Create(path, 0644) == 0;
  for (int i = 0; ok && i < count; ++i) {
    if (covered[i] && fprintf(marker.out(), "%s\n", table[i].part) < 0) ok = false;
  }
  if (!ok || marker.SetMode(0644) != 0 || marker.Commit(path, kSourceName) != 0) {
    QUELB_LOG(LOG_ERR, "fail to mark the backup in %s complete [%m]", folder);
    return false;
  }
  return true;
}

}  // namespace

int VARKBootInitPatch(PatchInfo *table, int count) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (table == nullptr || count < 0) return -1;
  for (int i = 0; i < count; ++i) {
    PatchInfo &row = table[i];
    struct stat st;
    if (access(row.file, F_OK) != 0) {
      row.fneedupdate = 0;
      if (row.required == 1) {
        QUELB_LOG(LOG_ERR, "Lake of %s for upgrade", row.file);
        return -1;
      }
      char path[kPathBuffer];
      if (!UPDTFormatText(path, sizeof path, "%s/%s", kBootMount, row.file)) return -1;
      if (stat(path, &st) == 0) {
        row.datalen = static_cast<uint64_t>(st.st_blocks) * 512;
      } else if (errno == ENOENT) {
        row.datalen = 0;
      } else {
        QUELB_LOG(LOG_ERR, "Failed to stat file %s", path);
        return -1;
      }
      continue;
    }
    if (stat(row.file, &st) != 0) {
      FN_LOG("VARKBootInitPatch", "failed to stat file %s", row.file);
      return -1;
    }
    row.fneedupdate = 1;
    row.datalen = static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return 0;
}

int UPDTBootPatchBackup(PatchInfo *table, int count) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (table == nullptr || count < 0 || count > kMaxBackupRows) return -1;
  char folder[kPathBuffer];
  if (!UPDTFormatText(folder, sizeof folder, "%s/%s", gWorkVolume, kBootBackupDir)) return -1;

  // A complete backup that a run which did not end left behind holds the
  // only copy of the files the partition had before it: that run may have
  // installed some of its files already. Its copies are kept as they are.
  bool covered[kMaxBackupRows] = {};
  const bool kept = ReadCompleteBackup(folder, table, count, covered);
  char cmd[kPathBuffer];
  if (kept) {
    QUELB_LOG(LOG_ERR, "%s holds the boot files from before a run that did not end: kept", folder);
  } else {
    if (!UPDTFormatText(cmd, sizeof cmd, "/bin/mkdir -p %s/%s", gWorkVolume, kBootBackupDir))
      return -1;
    if (system(cmd) != 0) {
      QUELB_LOG(LOG_ERR, "fail to create %s.", kBootBackupDir);
      return -1;
    }
  }
  bool added = false;
  for (int i = 0; i < count; ++i) {
    const PatchInfo &row = table[i];
    if (row.fneedupdate != 1 || covered[i]) continue;
    char source[kPathBuffer];
    char copy[kPathBuffer];
    if (!UPDTFormatText(cmd, sizeof cmd, "cp -f %s/%s %s/%s", kBootMount, row.part, gWorkVolume,
                        kBootBackupDir) ||
        !UPDTFormatText(source, sizeof source, "%s/%s", kBootMount, row.part) ||
        !UPDTFormatText(copy, sizeof copy, "%s/%s/%s", gWorkVolume, kBootBackupDir, row.part))
      return -1;
    covered[i] = added = true;
    if (system(cmd) == 0) continue;
    // A failed copy of an optional file is harmless only when the partition
    // has no such file: the restore then removes what the install added.
    // Any copy left from an earlier run would be restored in its place.
    struct stat st;
    if (row.required || lstat(source, &st) == 0 || errno != ENOENT ||
        (unlink(copy) != 0 && errno != ENOENT)) {
      QUELB_LOG(LOG_ERR, "fail to backup images. %s", cmd);
      return -1;
    }
  }
  if ((!kept || added) && !MarkBackupComplete(folder, table, count, covered)) return -1;
  return 0;
}

int UPDTBootPatchInstall(PatchInfo *table, int count, int smallUpdate) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (table == nullptr || count < 0) return -1;
  SysVersion sys = {};
  int err = 0;
  if (UPDTGetSysVersion("/", &sys, &err) != 0) {
    QUELB_LOG(LOG_ERR, "Failed to get sys (/) info");
    return err ? err : -1;
  }
  PatchVersion patch = {};
  err = 0;
  if (UPDTGetPatchVersion(gUpdateDir, &patch, &err) != 0) {
    QUELB_LOG(LOG_ERR, "Failed to get patch (%s) info", gUpdateDir);
    return err ? err : -1;
  }

  char cmd[kPathBuffer];
  if (!UPDTFormatText(cmd, sizeof cmd, "/bin/rm -f /tmp/%s.tmp", kChecksumFile)) return -1;
  system(cmd);

  // The collecting file is made afresh at the first lines, whatever another
  // account put at its name meanwhile; in the sticky /tmp the name then
  // stays root's file until the copy below has read it.
  quelb::UniqueFd collect;
  for (int i = 0; i < count; ++i) {
    const PatchInfo &row = table[i];
    if (row.fneedupdate != 1 || Is(row.part, kChecksumFile)) continue;
    const bool removal = (Is(row.file, "hda1.tgz") && !gEmmcBoot) || Is(row.file, "updater") ||
                         Is(row.file, "VERSION");
    if (!removal && !smallUpdate) {
      if (!UPDTFormatText(cmd, sizeof cmd, "/bin/grep -i %s %s >> /tmp/%s.tmp", row.part,
                          kChecksumFile, kChecksumFile))
        return -1;
      if (!collect) collect = quelb::CreateFresh(kCollectFile, O_WRONLY | O_APPEND, 0644);
      if (!collect || UPDTAppendChecksumLines(row.part, collect.get()) != kChecksumLinesFound) {
        QUELB_LOG(LOG_ERR, "Fail to get checksum. [%s]", cmd);
        return -1;
      }
      QUELB_LOG(LOG_ERR, "checksum generated by [%s]", cmd);
    }
    if (removal) {
      if (!UPDTFormatText(cmd, sizeof cmd, "/bin/rm -f %s/%s", kBootMount, row.file)) return -1;
      QUELB_LOG(LOG_ERR, "file [%s/%s] is being removed", kBootMount, row.file);
    } else {
      if (!UPDTFormatText(cmd, sizeof cmd, "/bin/cp -f %s %s", row.file, kBootMount)) return -1;
      QUELB_LOG(LOG_ERR, "file [%s] is being copied to [%s]", row.file, kBootMount);
    }
    if (system(cmd) != 0) {
      QUELB_LOG(LOG_ERR, "fail to install patch.");
      return -1;
    }
    QUELB_LOG(LOG_ERR, "file [%s/%s] process done.", kBootMount, row.file);
  }

  if (!smallUpdate) {
    if (!UPDTFormatText(cmd, sizeof cmd, "/bin/cp -f /tmp/%s.tmp %s/%s", kChecksumFile, kBootMount,
                        kChecksumFile))
      return -1;
    // The boot files are on the partition's disk before the checksum file
    // that describes them.
    if (UPDTSyncFileSystem(kBootMount) != 0) {
      QUELB_LOG(LOG_ERR, "failed to sync %s [%m]", kBootMount);
      return -1;
    }
    int rc = collect.close() == 0 ? UPDTExecute(cmd) : -1;
    if (rc < 0) {
      QUELB_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", cmd, rc);
      return -1;
    }
    QUELB_LOG(LOG_ERR, "checksum file updated by [%s]", cmd);
  }

  int status = system("/bin/sync");
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d", "/bin/sync", status);
    return -1;
  }
  return 0;
}

int UPDTAppendChecksumLines(const char *name, int fd) noexcept {
  if (name == nullptr) return kChecksumLinesFailed;
  quelb::UniqueFile list(fopen(kChecksumFile, "re"));
  if (!list) return kChecksumLinesFailed;
  const size_t nameLen = strlen(name);
  quelb::UniqueMalloc<char> line;
  size_t cap = 0;
  ssize_t n;
  bool found = false;
  while ((n = getline(line.addr(), &cap, list.get())) >= 0) {
    size_t len = static_cast<size_t>(n);
    if (len > 0 && line.get()[len - 1] == '\n') --len;
    if (!HoldsNoCase(line.get(), len, name, nameLen)) continue;
    // A last line without its newline gets one, as grep writes it; the
    // buffer has room for it where the NUL was.
    line.get()[len] = '\n';
    if (!quelb::WriteAll(fd, line.get(), len + 1)) return kChecksumLinesFailed;
    found = true;
  }
  if (ferror(list.get())) return kChecksumLinesFailed;
  return found ? kChecksumLinesFound : kChecksumNoLine;
}

int UPDTBootPatchRestore(PatchInfo *table, int count) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (table == nullptr || count < 0) return -1;
  // Without the backup folder nothing tells which files the partition had
  // before the update: then nothing is removed.
  char folder[kPathBuffer];
  struct stat folderStat;
  const bool haveFolder =
      UPDTFormatText(folder, sizeof folder, "%s/%s", gWorkVolume, kBootBackupDir) &&
      stat(folder, &folderStat) == 0 && S_ISDIR(folderStat.st_mode);
  int result = 0;
  for (int i = 0; i < count; ++i) {
    const PatchInfo &row = table[i];
    if (row.fneedupdate != 1) {
      QUELB_LOG(LOG_ERR, "Skip restoring [%s]", row.part);
      continue;
    }
    QUELB_LOG(LOG_ERR, "Restoring [%s]", row.part);
    char backup[kPathBuffer];
    char target[kPathBuffer];
    char cmd[kPathBuffer];
    int rc;
    if (!UPDTFormatText(backup, sizeof backup, "%s/%s/%s", gWorkVolume, kBootBackupDir, row.part) ||
        !UPDTFormatText(target, sizeof target, "%s/%s", kBootMount, row.part)) {
      rc = -1;
    } else if (access(backup, F_OK) == 0) {
      rc = UPDTFormatText(cmd, sizeof cmd, "/bin/cp -f \"%s\" \"%s\"", backup, target) ? system(cmd)
                                                                                       : -1;
      QUELB_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", backup, target, rc);
    } else if (errno != ENOENT || !haveFolder || row.required) {
      // The backup cannot be looked at, or a file that every partition has
      // (the backup would have failed without it) has none: removing the
      // target could lose a boot file for good.
      rc = -1;
      QUELB_LOG(LOG_ERR, "No backup of [%s] (errno:%d), [%s] left as it is", row.part, errno,
                target);
    } else {
      // No backup: the partition had no such file before the update. A
      // target that is already gone leaves the partition as it was.
      rc = unlink(target);
      if (rc != 0 && errno == ENOENT) rc = 0;
      QUELB_LOG(LOG_ERR, "Removing file [%s], result[%d]", target, rc);
    }
    if (rc != 0) {
      QUELB_LOG(LOG_ERR, "Restore [%s] fail, remove it from varkboot", row.part);
      result = -1;
    }
  }
  return result;
}

int VARKBootVerifyPatch(const char *dir) noexcept {
  if (VARKChecksumVerifyDir(dir) == 0) return 0;
  FN_LOG("VARKBootVerifyPatch", "fail to copy checksum file.");
  return -1;
}

int UPDTRemoveBootFile(const char *name) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (name == nullptr) return -1;
  if (VARKBoot2Mount() != 0) {
    QUELB_LOG(LOG_ERR, "Failed to mount boot partition");
    return -1;
  }
  int result = 0;
  char path[kPathBuffer];
  char cmd[kPathBuffer];
  if (!UPDTFormatText(path, sizeof path, "%s/%s", kBootMount, name) ||
      !UPDTFormatText(cmd, sizeof cmd, "/bin/rm -f %s", path)) {
    result = -1;
  } else if (access(path, F_OK) == 0) {
    int status = system(cmd);
    if (status != 0) {
      // A shell killed by a signal did not remove the file either.
      QUELB_LOG(LOG_ERR, "Failed to remove file:%s, Err[%d]", path,
                status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : status);
      result = status;
    }
  }
  VARKBoot2Umount();
  return result;
}

// Mode -a: the recovery patch folder that the system-migration backup
// writes must verify against its checksum file.
int UPDTModeCheckRecoverPatch(const char *root) noexcept {
  QUELB_LOG_NAME("updater.c");
  char path[1024];
  if (root == nullptr || !UPDTFormatText(path, sizeof path, "%s%s", root, "/.vark/patch")) {
    QUELB_LOG(LOG_ERR, "fail to verify recover patch at %s%s", root ? root : "", "/.vark/patch");
    return -1;
  }
  if (VARKBootVerifyPatch(path) == 0) return 0;
  QUELB_LOG(LOG_ERR, "fail to verify recover patch at %s", path);
  return -1;
}
