// JSON service configurations (support/servicecfg.h, support/service.h): a
// service's base, override and run-time files loaded, validated against the
// rule table and merged; the typed queries on the merged configuration; the
// write-back of a list into its owning file; the enumeration that moves
// invalid base files aside; and the merge of arbitrary objects.
//
// Input: the base file, "%%", the override file, "%%", the run-time file.
// They are written to their real paths in this process's own mount
// namespace (/usr made writable by an overlay, a tmpfs on /run).
#include <json-c/json.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "support/list.h"
#include "support/service.h"
#include "support/servicecfg.h"

namespace {

constexpr char kService[] = "svc";
constexpr char kBase[] = "/usr/vark/etc/varkservice.d/svc.cfg";
constexpr char kOverride[] = "/usr/vark/etc/varkservice.override/svc.cfg";
constexpr char kRuntime[] = "/run/varkservice/service/svc.cfg";
constexpr char kMovedAside[] = "/usr/vark/etc/varkservice.d/error/svc.cfg";

void FreeList(QUELB_LIST *list) { QUELBListFree(list); }

// The merge on parsed texts: one object over another, and a member object
// over the object that holds it.
void MergeTexts(const std::string &a, const std::string &b) {
  json_object *src = json_tokener_parse(a.c_str());
  json_object *dst = json_tokener_parse(b.c_str());
  ServiceCfgObjectMerge(src, dst);
  if (json_object_is_type(dst, json_type_object)) {
    json_object_object_foreach(dst, key, value) {
      (void)key;
      if (json_object_is_type(value, json_type_object)) {
        ServiceCfgObjectMerge(value, dst);
        break;
      }
    }
    json_object_to_json_string(dst);
  }
  json_object_put(src);
  json_object_put(dst);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::PrivateMounts();
  fuzz::WritableDir("/usr");
  fuzz::FreshDir("/run");
  fuzz::MkdirP("/usr/vark/etc/varkservice.d");
  fuzz::MkdirP("/usr/vark/etc/varkservice.override");
  fuzz::MkdirP("/run/varkservice/service");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> parts = fuzz::Split(data, size, 3);
  const char *const paths[] = {kBase, kOverride, kRuntime};
  for (int i = 0; i < 3; ++i) {
    if (parts[i].empty()) {
      unlink(paths[i]);
    } else {
      fuzz::WriteFile(paths[i], parts[i]);
    }
  }

  VARKServiceCfgValidate(kBase);
  for (int source : {SERVICECFG_SOURCE_BASE, SERVICECFG_SOURCE_OVERRIDE, SERVICECFG_SOURCE_RUNTIME})
    json_object_put(ServiceCfgRootObjectLoad(kService, source));
  // Loading deletes an override or run-time file of the wrong JSON type:
  // write them again for the queries.
  for (int i = 1; i < 3; ++i) {
    if (!parts[i].empty()) fuzz::WriteFile(paths[i], parts[i]);
  }
  json_object_put(VARKServiceCfgRootObjectGet(kService));

  for (const SERVICECFG_TYPE *row = ServiceCfgTypeTableGet(); row->key; ++row) {
    QUELB_LIST *list = QUELBListAlloc(256);
    if (!list) continue;
    if (VARKServiceCfgConfigInfoGet(kService, row->type, &list) > 0 && list->nItem > 0)
      VARKServiceCfgConfigInfoSet(kService, row->type, list);
    FreeList(list);
  }
  char value[64];
  for (const char *key : {"auto_start", "is_package", "display_name", "start_dep_services"})
    VARKServiceCfgStringValueGet(kService, key, value, sizeof value);
  int runKey = 0;
  VARKServiceCfgServiceRunkeyGet(kService, &runKey);
  VARKServiceIsEnabled(kService);
  VARKServiceIsPackage(kService);

  QUELB_LIST *names = QUELBListAlloc(256);
  if (names) {
    VARKServiceEnum(&names);
    VARKServiceCfgEnum(&names);
    FreeList(names);
  }

  MergeTexts(parts[1], parts[0]);

  for (const char *p : paths) unlink(p);
  unlink(kMovedAside);
  return 0;
}
