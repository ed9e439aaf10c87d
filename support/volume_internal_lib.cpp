#include <stdlib.h>
#include <string.h>

#include "support/fs_info.h"
#include "support/internal/source.h"
#include "support/volume.h"

namespace {

// Copies src into a field of cb bytes, cut to cb - 1 bytes.
void CopyCut(char *dst, size_t cb, const char *src) {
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
  for (VOL_INFO **at = &list; *at; at = &(*at)->next) {
    for (VOL_INFO **link = &(*at)->next; *link; link = &(*link)->next) {
      VOL_INFO *a = *at;
      VOL_INFO *b = *link;
      if (b->num >= a->num) continue;
      if (link == &a->next) {  // neighbours: b moves in front of a
        a->next = b->next;
        b->next = a;
        *at = b;
        link = &b->next;  // the slot that now holds a
      } else {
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

  VOL_INFO **tail = ppList;
  while (*tail) tail = &(*tail)->next;
  *tail = made;
  return 0;
}
