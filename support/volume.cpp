/*
 * Turns the volume table file into linked lists. VARKVolumeTableEnum parses each six-field line
 * into a heap VOL_TAB row, and a caller's filter keeps or drops the row. VolInfoListFromTable then
 * builds VOL_INFO records from parsed mount paths and file-system space. The two enumerations
 * combine these: internal and eunit records are sorted by volume number, and usb and esata records
 * are appended after them unsorted. Every node is heap-allocated and released by VolTabListFree or
 * VARKVolInfoListFree.
 */
#include "support/volume.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/conf.h"
#include "support/file.h"
#include "support/file_enum.h"
#include "support/fs_info.h"
#include "support/gluster.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/list.h"

namespace {

constexpr char kVolumeTab[] = "/run/varkstorage/volumetab";

// An unknown word gives 0, which is no VOL_LOC_ bit, so the caller rejects the row.
int LocationOf(const char *word) {
  if (strcmp(word, "loc-internal") == 0) return VOL_LOC_INTERNAL;
  if (strcmp(word, "loc-eunit") == 0) return VOL_LOC_EUNIT;
  if (strcmp(word, "loc-usb") == 0) return VOL_LOC_USB;
  if (strcmp(word, "loc-esata") == 0) return VOL_LOC_ESATA;
  return 0;
}

// Unknown container words fall to VOL_CNR_OTHER rather than rejecting the row.
int ContainerOf(const char *word) {
  if (strcmp(word, "cnr-cross") == 0) return VOL_CNR_CROSS;
  if (strcmp(word, "cnr-internal") == 0) return VOL_CNR_INTERNAL;
  if (strcmp(word, "cnr-eunit") == 0) return VOL_CNR_EUNIT;
  return VOL_CNR_OTHER;
}

}  // namespace

void VolTabListFree(VOL_TAB *tab) noexcept {
  while (tab) {
    VOL_TAB *next = tab->next;
    free(tab);
    tab = next;
  }
}

// Keeps rows whose location shares a bit with the int that pData points at. A null pData means
// mask 0, which drops every row, and a null row abandons the enumeration.
int VolTabLocationFilter(const VOL_TAB *row, void *pData) noexcept {
  if (!row) return VOL_TAB_ABANDON;
  const int mask = pData ? *static_cast<const int *>(pData) : 0;
  return (row->location & mask) ? VOL_TAB_ACCEPT : VOL_TAB_DROP;
}

int VARKVolumeTableEnum(VOL_TAB **ppTab, const VOL_TAB_FILTER *filter) noexcept {
  QUELB_LOG_NAME("volume_table_enum.c");
  if (!ppTab || !filter || !filter->pfnFilter) {
    QUELB_LOG(LOG_ERR, "Bad parameters");
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  }
  // A missing table returns 0 with *ppTab untouched, so callers preset it; both enumerations below
  // set it to null.
  if (!QUELBFileIsRegular(kVolumeTab)) return 0;

  QUELB_LIST *lines = QUELBListAlloc(512);
  QUELB_LIST *fields = QUELBListAlloc(512);
  // The guard frees both lists on every return below.
  quelb::ScopeGuard freeLists([&] {
    QUELBListFree(lines);
    QUELBListFree(fields);
  });
  if (!lines || !fields) return -1;
  if (QUELBFileReadLines(kVolumeTab, &lines) < 0) {
    QUELB_LOG(LOG_DEBUG, "Fail to open [%s]", kVolumeTab);
    return -1;
  }

  VOL_TAB *result = nullptr;  // the last accepted row first
  for (int i = 0; i < lines->nItem; ++i) {
    const char *line = QUELBListGet(lines, i);
    if (!line) continue;
    // QUELBStrTok appends, so fields is emptied for each line. A row needs exactly six tokens:
    // device, mount point, status, task, location, container.
    QUELBListReset(fields);
    if (QUELBStrTok(line, " \t\n", &fields) != 6 || fields->nItem != 6) {
      QUELB_LOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
      continue;
    }
    VOL_TAB *row = static_cast<VOL_TAB *>(calloc(1, sizeof(VOL_TAB)));
    if (!row) {
      // A failed allocation skips only this row.
      QUELB_LOG(LOG_DEBUG, "calloc failed. %m");
      continue;
    }
    // Device and mount point are cut to 127 bytes.
    snprintf(row->device, sizeof row->device, "%s", QUELBListGet(fields, 0));
    snprintf(row->mountPoint, sizeof row->mountPoint, "%s", QUELBListGet(fields, 1));
    // Any word other than "crashed" or "building" counts as normal or none.
    row->status =
        strcmp(QUELBListGet(fields, 2), "crashed") == 0 ? VOL_STATUS_CRASHED : VOL_STATUS_NORMAL;
    row->task =
        strcmp(QUELBListGet(fields, 3), "building") == 0 ? VOL_TASK_BUILDING : VOL_TASK_NONE;
    row->container = ContainerOf(QUELBListGet(fields, 5));
    row->location = LocationOf(QUELBListGet(fields, 4));
    // An unknown location drops the row and records QUELB_ERR_VOLTAB, but the remaining lines are
    // still read.
    if (!row->location) {
      QUELB_LOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", QUELBListGet(fields, 4));
      QUELB_RECORD(QUELB_ERR_VOLTAB);
      QUELB_LOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", line);
      free(row);
      continue;
    }

    const int verdict = filter->pfnFilter(row, filter->pData);
    if (verdict == VOL_TAB_DROP) {
      free(row);
      continue;
    }
    // Abandoning frees every row kept so far and leaves *ppTab unchanged.
    if (verdict == VOL_TAB_ABANDON) {
      free(row);
      VolTabListFree(result);
      return -1;
    }
    // Prepending leaves the last kept row first. ACCEPT_STOP keeps the current row and then stops.
    row->next = result;
    result = row;
    if (verdict == VOL_TAB_ACCEPT_STOP) break;
  }
  *ppTab = result;
  return 0;
}

namespace {

// Copies src into a field of cb bytes, cut to cb - 1 bytes.
void CopyCut(char *dst, size_t cb, const char *src) {
  // The strnlen bound limits the copy to cb - 1 bytes. With cb 32, a 40-byte src gives 31 bytes
  // and the NUL.
  const size_t len = strnlen(src, cb - 1);
  memcpy(dst, src, len);
  dst[len] = '\0';
}

}  // namespace

void VARKVolInfoListFree(VOL_INFO *list) noexcept {
  while (list) {
    VOL_INFO *next = list->next;
    free(list);
    list = next;
  }
}

// Exchange sort by volume number: each node behind a position that has a
// smaller number than the node now at the position trades places with it.
// Nodes of equal number do not keep their order.
VOL_INFO *VolInfoListSort(VOL_INFO *list) noexcept {
  // After each inner pass, *at holds the smallest remaining number. Worked example, 3,5,1: the
  // first pass gives 1,5,3 and the second gives 1,3,5.
  for (VOL_INFO **at = &list; *at; at = &(*at)->next) {
    for (VOL_INFO **link = &(*at)->next; *link; link = &(*link)->next) {
      VOL_INFO *a = *at;
      VOL_INFO *b = *link;
      if (b->num >= a->num) continue;
      // Neighbours need their own branch: the general swap would set b->next to b itself.
      if (link == &a->next) {  // neighbours: b moves in front of a
        a->next = b->next;
        b->next = a;
        *at = b;
        // The loop step then moves on to a->next, so a is not compared twice.
        link = &b->next;  // the slot that now holds a
      } else {
        // Non-neighbours trade both their successors and the links that pointed at them.
        VOL_INFO *afterA = a->next;
        a->next = b->next;
        b->next = afterA;
        *at = b;
        *link = a;
      }
    }
  }
  return list;
}

// Appends records for tab's rows to the end of *ppList, which may already hold records. On
// allocation failure only this call's records are freed. firstOnly stops after the first record
// made, not after the first row.
int VolInfoListFromTable(VOL_INFO **ppList, const VOL_TAB *tab, int firstOnly,
                         int includeGluster) noexcept {
  QUELB_LOG_NAME("volume_internal_lib.c");
  if (!ppList) {
    QUELB_LOG(LOG_ERR, "Bad parameters");
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  }

  VOL_INFO *made = nullptr;  // the records of this call, the last one first
  for (const VOL_TAB *row = tab; row; row = row->next) {
    // A cut mount path would name another directory, and the space of the
    // wrong file system would be reported for the volume.
    if (strlen(row->mountPoint) >= sizeof made->mountPath) {
      QUELB_LOG(LOG_ERR, "Volume path too long: %s", row->mountPoint);
      continue;
    }
    VOL_INFO *info = static_cast<VOL_INFO *>(calloc(1, sizeof(VOL_INFO)));
    if (!info) {
      QUELB_LOG(LOG_ERR, "Fail to allocate. errno=%m");
      VARKVolInfoListFree(made);
      return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
    }
    // Internal and eunit volumes holding gluster bricks are skipped unless bit 0 of includeGluster
    // is set. A failed check (-1) does not skip the volume.
    if ((row->location & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT)) &&
        VARKVolumeIsUsedByGlusterfs(row->mountPoint) == 1 && !(includeGluster & 1)) {
      free(info);
      continue;
    }
    VOL_PATH_INFO parsed = {0, 0};
    if (VARKVolumePathParse(row->mountPoint, &parsed) != 1) {
      // One foreign row must not hide the other volumes from the caller.
      QUELB_LOG(LOG_ERR, "Failed to parse volume path: %s", row->mountPoint);
      free(info);
      continue;
    }
    // A volume without file-system information is still listed as unmounted, with zero space and
    // fsType -1.
    FS_INFO *fs = nullptr;
    const int found = FSInfoGet(row->mountPoint, &fs);
    if (found < 0) QUELB_LOG(LOG_ERR, "Failed to get file system information: %s", row->mountPoint);

    info->num = parsed.num;
    info->kind = parsed.kind;
    info->container = row->container;
    CopyCut(info->mountPath, sizeof info->mountPath, row->mountPoint);  // fits, see above
    CopyCut(info->device, sizeof info->device, row->device);
    if (found > 0 && fs) {
      info->mounted = 1;
      // A crashed volume or a read-only file system makes the record not writable.
      info->writable = (row->status == VOL_STATUS_CRASHED || fs->state == FS_STATE_RO) ? 0 : 1;
      info->availBytes = fs->availBytes;
      info->totalBytes = fs->totalBytes;
      info->fsType = fs->fsType;
    } else {
      info->mounted = 0;
      info->writable = 0;
      info->availBytes = 0;
      info->totalBytes = 0;
      info->fsType = -1;
    }
    FSInfoFree(fs);

    info->next = made;
    made = info;
    if (firstOnly) break;
  }

  // The walk to the tail lets the usb and esata records follow the internal ones in one list.
  VOL_INFO **tail = ppList;
  while (*tail) tail = &(*tail)->next;
  *tail = made;
  return 0;
}

// Returns 1 when the volume's mount root holds at least one "@brick" entry. It returns 0 on a node
// that is not a gluster storage node, for kinds other than internal, and for X volumes without
// dual-head support. Any failure gives -1.
int VARKVolumeIsUsedByGlusterfs(const char *path) noexcept {
  QUELB_LOG_NAME("volume_is_used_by_glusterfs.c");
  if (!path) {
    QUELB_LOG(LOG_ERR, "Bad Parameter.");
    return -1;
  }
  const int storageNode = VARKGlusterIsStorageNode();
  if (storageNode < 0) {
    QUELB_LOG(LOG_ERR, "Failed to check storage node of glusterservice.");
    return storageNode;
  }
  if (storageNode == 0) return 0;

  VOL_MOUNT_PATH root;
  if (VARKVolumeMountPathGet(path, &root) != 0) return -1;
  if (root.kind == VOL_KIND_X) {
    if (!QUELBConfSupportDualHead()) return 0;
  } else if (root.kind != VOL_KIND_INTERNAL) {
    return 0;
  }

  QUELB_LIST *list = QUELBListAlloc(1024);
  if (!list) {
    QUELB_LOG(LOG_ERR, "Failed to alloc list.");
    return -1;
  }
  const int count = QUELBFileEnumDir(root.path, "@brick", &list, 0);
  QUELBListFree(list);
  if (count < 0) return -1;
  return count > 0 ? 1 : 0;
}

VOL_INFO *VARKVolumeMountVolInfoEnum(int firstOnly, int includeGluster) noexcept {
  QUELB_LOG_NAME("volume_mount_vol_info_enum.c");
  // Both bits are asked for together, so internal and eunit rows share one sorted list.
  int mask = VOL_LOC_INTERNAL | VOL_LOC_EUNIT;
  const VOL_TAB_FILTER filter = {VolTabLocationFilter, &mask};
  VOL_TAB *tab = nullptr;
  if (VARKVolumeTableEnum(&tab, &filter) != 0) {
    QUELB_LOG(LOG_ERR, "Fail to enum volume table");
    return QUELB_FAIL(QUELB_ERR_VOLTAB, nullptr);
  }

  VOL_INFO *list = nullptr;
  const int built = VolInfoListFromTable(&list, tab, firstOnly, includeGluster);
  VolTabListFree(tab);
  if (built != 0) {
    QUELB_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
    return QUELB_FAIL(QUELB_ERR_VOLINFO, nullptr);
  }
  list = VolInfoListSort(list);
  // Success records QUELB_ERR_NONE, while each failure path above records its own code and returns
  // null.
  QUELB_RECORD(QUELB_ERR_NONE);
  return list;
}

VOL_INFO *VARKVolumeMountVolAllEnum(int firstOnly, int locMask, int includeGluster) noexcept {
  QUELB_LOG_NAME("volume_mount_vol_all_enum.c");
  // Mask 0 means internal volumes only.
  if (locMask == 0) locMask = VOL_LOC_INTERNAL;

  VOL_INFO *list = nullptr;
  // Either bit brings both the internal and the eunit volumes.
  if (locMask & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT))
    list = VARKVolumeMountVolInfoEnum(firstOnly, includeGluster);

  if (locMask & (VOL_LOC_USB | VOL_LOC_ESATA)) {
    // Only the external bits reach this filter.
    int mask = locMask & (VOL_LOC_USB | VOL_LOC_ESATA);
    const VOL_TAB_FILTER filter = {VolTabLocationFilter, &mask};
    VOL_TAB *tab = nullptr;
    if (VARKVolumeTableEnum(&tab, &filter) != 0) {
      QUELB_LOG(LOG_ERR, "Fail to enum volume table");
      QUELB_LOG(LOG_ERR, "Fail to enum external volume");
    } else {
      // includeGluster is not passed on here, because the gluster check only looks at internal and
      // eunit rows, which this filter never passes.
      if (VolInfoListFromTable(&list, tab, firstOnly, 0) != 0) {
        QUELB_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
        QUELB_LOG(LOG_ERR, "Fail to enum external volume");
      }
      VolTabListFree(tab);
    }
  }
  // Failures in the external part are only logged, so whatever internal records were found are
  // still returned.
  return list;
}
