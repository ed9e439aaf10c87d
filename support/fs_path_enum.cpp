/*
 * Lists mount points from "/proc/mounts" into a caller's list, skipping aufs. An optional filter
 * keeps only mount points that start with a prefix and, if flags are set, those mounted read-only
 * or read-write.
 */
#include <mntent.h>
#include <stdio.h>
#include <string.h>

#include "support/fs_info.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/list.h"

int VARKFSPathEnum(const FS_PATH_FILTER *filter, QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("fs_path_enum.c");
  // The list must already exist; entries are only appended to it.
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
      // The match is a plain string prefix: "/vol" also matches "/volume1".
      if (filter->prefix && strncmp(ent.mnt_dir, filter->prefix, strlen(filter->prefix)) != 0)
        continue;
      if (filter->flags != 0) {
        // Only the first mount option decides this; an entry starting with neither "ro" nor "rw"
        // fails any non-zero flags.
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
