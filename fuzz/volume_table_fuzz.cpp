// The volume table "/run/varkstorage/volumetab" (support/volume.h): its rows,
// the volume records built from them, and the enumerations over both, with
// the mount table they consult.
//
// Input: the volume table, "%%", the mount table. Both are written to their
// real paths in this process's own mount namespace: a tmpfs on /run, and a
// file bound over this process's "/proc/self/mounts".
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "support/volume.h"

namespace {

std::string g_mounts;

int AcceptAll(const VOL_TAB *, void *) { return VOL_TAB_ACCEPT; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::PrivateMounts();
  fuzz::FreshDir("/run");
  fuzz::MkdirP("/run/varkstorage");
  g_mounts = fuzz::OwnMountTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> parts = fuzz::Split(data, size, 2);
  fuzz::WriteFile("/run/varkstorage/volumetab", parts[0]);
  fuzz::WriteFile(g_mounts, parts[1]);

  const VOL_TAB_FILTER all = {AcceptAll, nullptr};
  VOL_TAB *tab = nullptr;
  if (VARKVolumeTableEnum(&tab, &all) == 0) {
    for (int firstOnly : {0, 1}) {
      VOL_INFO *list = nullptr;
      if (VolInfoListFromTable(&list, tab, firstOnly, 1) == 0) {
        list = VolInfoListSort(list);
        for (const VOL_INFO *v = list; v && v->next; v = v->next) {
          if (v->next->num < v->num) abort();  // the sort's promise
        }
      }
      VARKVolInfoListFree(list);
    }
    VolTabListFree(tab);
  }
  int mask = VOL_LOC_USB | VOL_LOC_ESATA;
  const VOL_TAB_FILTER external = {VolTabLocationFilter, &mask};
  tab = nullptr;
  if (VARKVolumeTableEnum(&tab, &external) == 0) VolTabListFree(tab);

  VARKVolInfoListFree(VARKVolumeMountVolAllEnum(0, 0xF, 1));
  VARKVolInfoListFree(VARKVolumeMountVolInfoEnum(1, 0));
  return 0;
}
