/*
 * Reads /proc/mounts to describe mounted filesystems. FSInfoGetAll pairs each entry that is not
 * aufs with the caller's list item naming its mount point, and fills a heap FS_INFO from the entry
 * and from statfs, with TypeCode and StateOf deriving the type and state. The caller frees each
 * record with FSInfoFree and the array with free. FSInfoGet wraps this for one path, and
 * VARKFSPathEnum lists mount points through a prefix and ro/rw filter.
 */
#include "support/fs_info.h"

#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>
#include <syslog.h>

#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/list.h"

uint64_t VARKFSGetFSAvailSize(const char *path) noexcept {
  QUELB_LOG_NAME("fs_get_fs_avail_size.c");
  if (!path) {
    syslog(LOG_ERR, "%s(%d)bad parameter", kSourceName, __LINE__);
    return 0;
  }
  struct statfs st;
  if (statfs(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

// Indexed by FS_TYPE_* code, with an empty string where a code has no name; this file reads only
// the FS_TYPE_VARKMIRVFS entry.
const char gszFSTypeNames[FS_TYPE_COUNT][32] = {
    "vfat",    "ext3",    "ext4", "btrfs",     "",      "ntfs", "cifs",
    "hfsplus", "iso9660", "udf",  "glusterfs", "ubifs", "gvfs", "",
    "nfs",     "",        "",     "",          "exfat", "ext2", "fuse.varkmirvfs",
};

namespace {

// The type code of a mount entry: its own type name decides first, then the
// statfs magic of the mount point; -1 when neither is in the table.
int TypeCode(const char *type, uint64_t magic) {
  // Type names are tried before the magic table, so a listed name decides the code whatever statfs
  // reports.
  if (strcmp(type, "ext4") == 0) return FS_TYPE_EXT4;
  if (strcmp(type, "fuse.glusterfs") == 0) return FS_TYPE_GLUSTERFS;
  if (strcmp(type, "fuse.gvfsd-fuse") == 0) return FS_TYPE_GVFS;
  if (strcmp(type, gszFSTypeNames[FS_TYPE_VARKMIRVFS]) == 0) return FS_TYPE_VARKMIRVFS;
  if (strcmp(type, "fuseblk.ntfs") == 0 || strcmp(type, "fuse.ntfs") == 0) return FS_TYPE_NTFS;
  static const struct {
    uint64_t magic;
    int code;
  } kMagics[] = {
      {0x4d44, FS_TYPE_VFAT},      {0xef53, FS_TYPE_EXT3},           {0x01021994, FS_TYPE_EXT3},
      {0x9123683e, FS_TYPE_BTRFS}, {0x5346544e, FS_TYPE_NTFS},       {0xff534d42, FS_TYPE_CIFS},
      {0x482b, FS_TYPE_HFSPLUS},   {0x9660, FS_TYPE_ISO9660},        {0x15013346, FS_TYPE_UDF},
      {0x24051905, FS_TYPE_UBIFS}, {0x61756673, FS_TYPE_AUFS_MAGIC}, {0x6969, FS_TYPE_NFS},
      {0x2011bab0, FS_TYPE_EXFAT},
  };
  for (const auto &m : kMagics)
    if (m.magic == magic) return m.code;
  return -1;
}

// Read-only when the options begin with "ro" or contain "corrupt" anywhere; "rw,relatime" gives
// FS_STATE_RW.
int StateOf(const char *opts) {
  return (strncmp(opts, "ro", 2) == 0 || strstr(opts, "corrupt")) ? FS_STATE_RO : FS_STATE_RW;
}

void FreeAll(FS_INFO **slots, int n) {
  for (int i = 0; i < n; ++i) FSInfoFree(slots[i]);
  free(slots);
}

}  // namespace

void FSInfoFree(FS_INFO *info) noexcept { free(info); }

// Slot i belongs to list item i and stays null when no usable entry matched it; returns the number
// of filled slots.
int FSInfoGetAll(QUELB_LIST *list, FS_INFO ***pppInfo) noexcept {
  QUELB_LOG_NAME("fs_info_get.c");
  // Cleared first, so every failure leaves the caller a null array.
  if (pppInfo) *pppInfo = nullptr;
  if (!list || !pppInfo) {
    QUELB_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
    return -1;
  }

  FILE *raw = setmntent("/proc/mounts", "re");
  if (!raw) {
    QUELB_LOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  quelb::ScopeGuard closeTable([raw] { endmntent(raw); });

  // A negative count acts as zero, and calloc gets at least one slot so an empty list still yields
  // an array.
  const int n = list->nItem > 0 ? list->nItem : 0;
  FS_INFO **slots = static_cast<FS_INFO **>(calloc(n > 0 ? n : 1, sizeof(FS_INFO *)));
  if (!slots) {
    QUELB_LOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
    return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
  }

  struct mntent ent;
  char buf[4096];
  int cursor = 0;  // the search for the next entry starts where the last one stopped
  while (getmntent_r(raw, &ent, buf, sizeof buf)) {
    if (strcmp(ent.mnt_type, "aufs") == 0) continue;

    int match = -1;
    // Each entry tries every item at most once, starting where the last match was found: with
    // "/a","/b","/c" and "/b" just matched, the next search tries 1, 2, 0. The modulo runs only
    // inside the loop, so n is never 0 there.
    for (int tried = 0; tried < n; ++tried) {
      const char *item = QUELBListGet(list, cursor);
      if (item && strcmp(item, ent.mnt_dir) == 0) {
        match = cursor;
        break;
      }
      cursor = (cursor + 1) % n;
    }
    if (match < 0) continue;

    const char *item = QUELBListGet(list, match);
    FS_INFO *info = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
    if (!info) {
      QUELB_LOG(LOG_ERR, "Failed to calloc for %s", item);
      FreeAll(slots, n);
      return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
    }
    snprintf(info->mountPoint, sizeof info->mountPoint, "%s", item);
    snprintf(info->device, sizeof info->device, "%s", ent.mnt_fsname);
    info->state = StateOf(ent.mnt_opts);

    struct statfs st;
    if (statfs(item, &st) != 0) {
      QUELB_LOG(LOG_ERR, "Failed to statfs %s", item);
      FSInfoFree(info);
      continue;
    }
    // 64-bit products keep block count times block size from overflowing.
    info->availBytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    info->totalBytes = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
    info->freeInodes = st.f_ffree;
    info->totalInodes = st.f_files;
    info->fsType = TypeCode(ent.mnt_type, static_cast<uint64_t>(st.f_type));
    // An unknown type drops this record but keeps any earlier record in the slot.
    if (info->fsType < 0) {
      FSInfoFree(info);
      continue;
    }

    // A path mounted twice: the complete record of the later entry takes the
    // slot; an earlier record stays when the later entry gave none.
    FSInfoFree(slots[match]);
    slots[match] = info;
  }

  int count = 0;
  for (int i = 0; i < n; ++i) count += slots[i] != nullptr;
  *pppInfo = slots;
  return count;
}

// On success *ppInfo gets the single slot, which is null when no usable mount entry names path; on
// failure it is left untouched. The caller frees the record.
int FSInfoGet(const char *path, FS_INFO **ppInfo) noexcept {
  QUELB_LOG_NAME("fs_info_get.c");
  if (!path || !ppInfo) {
    QUELB_LOG(LOG_ERR, "bad parameter");
    return -1;
  }
  QUELB_LIST *list = QUELBListAlloc(1024);
  if (!list) return -1;
  // The guard captures list by reference because QUELBListPush may replace it when the list grows.
  quelb::ScopeGuard freeList([&list] { QUELBListFree(list); });
  if (QUELBListPush(&list, path) < 0) return -1;

  FS_INFO **slots = nullptr;
  const int ret = FSInfoGetAll(list, &slots);
  if (!slots) {
    QUELB_LOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
    return ret;
  }
  *ppInfo = slots[0];
  // Only the array is freed; the record passes to the caller.
  free(slots);
  return ret;
}

// Appends mount points in table order, and a null filter keeps everything except aufs. The prefix
// compares bytes, so "/mnt" also keeps "/mnt2". Returns 0, not a count.
int VARKFSPathEnum(const FS_PATH_FILTER *filter, QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("fs_path_enum.c");
  if (!ppList || !*ppList) {
    QUELB_LOG(LOG_DEBUG, "bad parameter");
    return -1;
  }
  FILE *raw = setmntent("/proc/mounts", "re");
  if (!raw) {
    QUELB_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  quelb::ScopeGuard closeTable([raw] { endmntent(raw); });

  struct mntent ent;
  char buf[4096];
  while (getmntent_r(raw, &ent, buf, sizeof buf)) {
    if (strcmp(ent.mnt_type, "aufs") == 0) continue;
    if (filter) {
      if (filter->prefix && strncmp(ent.mnt_dir, filter->prefix, strlen(filter->prefix)) != 0)
        continue;
      // With flags set, an entry whose options begin with neither "ro" nor "rw" is dropped.
      if (filter->flags != 0) {
        const bool ro = strncmp(ent.mnt_opts, "ro", 2) == 0;
        const bool rw = strncmp(ent.mnt_opts, "rw", 2) == 0;
        if (!((ro && (filter->flags & FS_PATH_FILTER_RO)) ||
              (rw && (filter->flags & FS_PATH_FILTER_RW))))
          continue;
      }
    }
    // A mount point that could not be appended would be missing from the
    // caller's answer: the listing fails (what was appended stays).
    if (QUELBListPush(ppList, ent.mnt_dir) < 0) return -1;
  }
  return 0;
}
