// The mount table reader (support/fs_info.h): file-system records of the
// mount points asked for, and the listing of mount points by prefix and
// options, read from "/proc/mounts".
//
// Input: a line of mount points to ask for (separated by blanks), "%%", the
// mount table. The table is a file of our own bound over this process's
// "/proc/self/mounts" in its own mount namespace.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "support/fs_info.h"
#include "support/list.h"

namespace {

std::string g_mounts;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::PrivateMounts();
  g_mounts = fuzz::OwnMountTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = fuzz::Split(data, size, 2);
  const std::string asked = fuzz::FirstLine(&parts[0]);
  fuzz::WriteFile(g_mounts, parts[1]);

  QUELB_LIST *list = QUELBListAlloc(1024);
  if (!list) return 0;
  std::string copy = asked.c_str();
  for (char *save = nullptr, *p = strtok_r(copy.data(), " \t", &save); p;
       p = strtok_r(nullptr, " \t", &save))
    QUELBListPush(&list, p);
  FS_INFO **slots = nullptr;
  const int found = FSInfoGetAll(list, &slots);
  if (slots) {
    int count = 0;
    for (int i = 0; i < list->nItem; ++i) {
      if (!slots[i]) continue;
      ++count;
      if (strcmp(slots[i]->mountPoint, QUELBListGet(list, i)) != 0 &&
          strlen(QUELBListGet(list, i)) < sizeof slots[i]->mountPoint)
        abort();  // a record is always that of the slot's mount point
      if (slots[i]->fsType < 0 || slots[i]->fsType >= FS_TYPE_COUNT) abort();
      FSInfoFree(slots[i]);
    }
    if (count != found) abort();
    free(slots);
  }
  if (list->nItem > 0) {
    FS_INFO *one = nullptr;
    if (FSInfoGet(QUELBListGet(list, 0), &one) > 0 && !one) abort();
    FSInfoFree(one);
  }
  QUELBListFree(list);

  static const FS_PATH_FILTER kFilters[] = {
      {nullptr, 0}, {"/volume", 0}, {nullptr, FS_PATH_FILTER_RW}, {"/", FS_PATH_FILTER_RO}};
  for (const FS_PATH_FILTER &f : kFilters) {
    QUELB_LIST *paths = QUELBListAlloc(1024);
    if (!paths) break;
    VARKFSPathEnum(&f, &paths);
    QUELBListFree(paths);
  }
  return 0;
}
