/*
 * Gathers mounted volume records for the location bits in locMask. Internal and eunit rows come
 * sorted from the volume-info enumeration. USB and eSATA rows are then appended after them,
 * unsorted. A failure on the external side is only logged, and the internal records are still
 * returned.
 */
#include "support/internal/source.h"
#include "support/volume.h"

VOL_INFO *VARKVolumeMountVolAllEnum(int firstOnly, int locMask, int includeGluster) noexcept {
  QUELB_LOG_NAME("volume_mount_vol_all_enum.c");
  if (locMask == 0) locMask = VOL_LOC_INTERNAL;

  VOL_INFO *list = nullptr;
  // Either bit brings both the internal and the eunit volumes.
  if (locMask & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT))
    list = VARKVolumeMountVolInfoEnum(firstOnly, includeGluster);

  if (locMask & (VOL_LOC_USB | VOL_LOC_ESATA)) {
    int mask = locMask & (VOL_LOC_USB | VOL_LOC_ESATA);
    // The filter reads mask through a pointer, so mask must outlive the table enumeration below.
    const VOL_TAB_FILTER filter = {VolTabLocationFilter, &mask};
    VOL_TAB *tab = nullptr;
    if (VARKVolumeTableEnum(&tab, &filter) != 0) {
      QUELB_LOG(LOG_ERR, "Fail to enum volume table");
      QUELB_LOG(LOG_ERR, "Fail to enum external volume");
    } else {
      // Records are appended at the tail of list. includeGluster is 0 here because the gluster
      // check applies only to internal and eunit rows.
      if (VolInfoListFromTable(&list, tab, firstOnly, 0) != 0) {
        QUELB_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
        QUELB_LOG(LOG_ERR, "Fail to enum external volume");
      }
      VolTabListFree(tab);
    }
  }
  return list;
}
