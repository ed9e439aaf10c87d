/*
 * Tells whether the volume holding path carries glusterfs bricks. It returns 1 when the volume's
 * mount root has "@brick" entries, 0 when this is no storage node, the volume is of another kind,
 * or no entry is found, and a negative value on bad input or a failed lookup.
 */
#include "support/conf.h"
#include "support/file_enum.h"
#include "support/gluster.h"
#include "support/internal/source.h"
#include "support/list.h"
#include "support/volume.h"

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
  // A volumeX root counts only when dual-head support is configured.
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
  // Only the count matters, so the list is freed before the count is checked.
  QUELBListFree(list);
  if (count < 0) return -1;
  return count > 0 ? 1 : 0;
}
