/*
 * Builds the internal and eunit volume records. It reads the filtered volume table, turns its rows
 * into records, frees the table and sorts the records by volume number. nullptr means either no
 * volumes or a failure, and the recorded error tells which.
 */
#include "support/internal/source.h"
#include "support/volume.h"

VOL_INFO *VARKVolumeMountVolInfoEnum(int firstOnly, int includeGluster) noexcept {
  QUELB_LOG_NAME("volume_mount_vol_info_enum.c");
  int mask = VOL_LOC_INTERNAL | VOL_LOC_EUNIT;
  const VOL_TAB_FILTER filter = {VolTabLocationFilter, &mask};
  VOL_TAB *tab = nullptr;
  if (VARKVolumeTableEnum(&tab, &filter) != 0) {
    QUELB_LOG(LOG_ERR, "Fail to enum volume table");
    return QUELB_FAIL(QUELB_ERR_VOLTAB, nullptr);
  }

  VOL_INFO *list = nullptr;
  const int built = VolInfoListFromTable(&list, tab, firstOnly, includeGluster);
  // The table is freed before the result is checked, so it is released on both paths.
  VolTabListFree(tab);
  if (built != 0) {
    QUELB_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
    return QUELB_FAIL(QUELB_ERR_VOLINFO, nullptr);
  }
  list = VolInfoListSort(list);
  QUELB_RECORD(QUELB_ERR_NONE);
  return list;
}
