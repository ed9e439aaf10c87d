/*
 * Reads the volume table into a linked list of rows. Each line holds six blank-separated fields:
 * device, mount point, status, task, location and container. A caller-given filter accepts, drops
 * or abandons each parsed row; VolTabLocationFilter is one such filter and takes an int mask of
 * location bits through pData. The list comes back with the last accepted row first, and callers
 * free it with VolTabListFree.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/file.h"
#include "support/file_enum.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/list.h"
#include "support/volume.h"

namespace {

constexpr char kVolumeTab[] = "/run/varkstorage/volumetab";

int LocationOf(const char *word) {
  if (strcmp(word, "loc-internal") == 0) return VOL_LOC_INTERNAL;
  if (strcmp(word, "loc-eunit") == 0) return VOL_LOC_EUNIT;
  if (strcmp(word, "loc-usb") == 0) return VOL_LOC_USB;
  if (strcmp(word, "loc-esata") == 0) return VOL_LOC_ESATA;
  return 0;
}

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

int VolTabLocationFilter(const VOL_TAB *row, void *pData) noexcept {
  if (!row) return VOL_TAB_ABANDON;
  // With no pData the mask is 0, so every row is dropped. A null row abandons the whole
  // enumeration.
  const int mask = pData ? *static_cast<const int *>(pData) : 0;
  return (row->location & mask) ? VOL_TAB_ACCEPT : VOL_TAB_DROP;
}

int VARKVolumeTableEnum(VOL_TAB **ppTab, const VOL_TAB_FILTER *filter) noexcept {
  QUELB_LOG_NAME("volume_table_enum.c");
  if (!ppTab || !filter || !filter->pfnFilter) {
    QUELB_LOG(LOG_ERR, "Bad parameters");
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  }
  // A missing table is not an error. The call succeeds without touching *ppTab, so callers must
  // start it at nullptr.
  if (!QUELBFileIsRegular(kVolumeTab)) return 0;

  QUELB_LIST *lines = QUELBListAlloc(512);
  QUELB_LIST *fields = QUELBListAlloc(512);
  // The guard frees both lists on every return below, including the one taken when an allocation
  // failed.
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
    QUELBListReset(fields);
    // Both the tokenizer's count and the list size must be exactly 6. A line with more or fewer
    // fields is skipped, and the scan goes on.
    if (QUELBStrTok(line, " \t\n", &fields) != 6 || fields->nItem != 6) {
      QUELB_LOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
      continue;
    }
    VOL_TAB *row = static_cast<VOL_TAB *>(calloc(1, sizeof(VOL_TAB)));
    if (!row) {
      QUELB_LOG(LOG_DEBUG, "calloc failed. %m");
      continue;
    }
    // snprintf cuts the device and mount point to the size of their fields.
    snprintf(row->device, sizeof row->device, "%s", QUELBListGet(fields, 0));
    snprintf(row->mountPoint, sizeof row->mountPoint, "%s", QUELBListGet(fields, 1));
    // Any status other than "crashed" counts as normal, any task other than "building" as none,
    // and an unknown container as other. Only an unknown location rejects the row.
    row->status =
        strcmp(QUELBListGet(fields, 2), "crashed") == 0 ? VOL_STATUS_CRASHED : VOL_STATUS_NORMAL;
    row->task =
        strcmp(QUELBListGet(fields, 3), "building") == 0 ? VOL_TASK_BUILDING : VOL_TASK_NONE;
    row->container = ContainerOf(QUELBListGet(fields, 5));
    row->location = LocationOf(QUELBListGet(fields, 4));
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
    // ABANDON discards every row collected so far and fails the call. ACCEPT_STOP below keeps the
    // current row and ends the scan.
    if (verdict == VOL_TAB_ABANDON) {
      free(row);
      VolTabListFree(result);
      return -1;
    }
    row->next = result;
    result = row;
    if (verdict == VOL_TAB_ACCEPT_STOP) break;
  }
  *ppTab = result;
  return 0;
}
