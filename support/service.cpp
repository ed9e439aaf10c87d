// Typed queries on the service configurations.
#include "support/service.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "support/error.h"
#include "support/file.h"
#include "support/internal/bad_arg.h"
#include "support/internal/json_ref.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/servicecfg.h"

namespace {

// Rows are looked up by their type bit. A row's source is the one file that
// VARKServiceCfgConfigInfoSet loads and rewrites for that type. The all-null row stops every walk
// here, since each loop ends at a null key.
constexpr SERVICECFG_TYPE kTypes[] = {
    {SERVICECFG_TYPE_VOLUME, "volume", "required_resource", SERVICECFG_SOURCE_OVERRIDE},
    {SERVICECFG_TYPE_SHARE, "share", "required_resource", SERVICECFG_SOURCE_OVERRIDE},
    {SERVICECFG_TYPE_CUSTOM, "custom", nullptr, SERVICECFG_SOURCE_RUNTIME},
    {SERVICECFG_TYPE_UPSTART, "upstart", "init_job_map", SERVICECFG_SOURCE_OVERRIDE},
    {SERVICECFG_TYPE_SYSV, "sysv", "init_job_map", SERVICECFG_SOURCE_OVERRIDE},
    {SERVICECFG_TYPE_REQUIRED, "required_varkservice", nullptr, SERVICECFG_SOURCE_OVERRIDE},
    {SERVICECFG_TYPE_CONFLICT, "conflict_varkservice", nullptr, SERVICECFG_SOURCE_OVERRIDE},
    {SERVICECFG_TYPE_FIREWALL, "firewall_section_map", nullptr, SERVICECFG_SOURCE_OVERRIDE},
    {SERVICECFG_TYPE_REQUEST, "request_service", nullptr, SERVICECFG_SOURCE_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

// The first row of the type, or null.
const SERVICECFG_TYPE *FindType(int type) {
  // Linear walk until the closing row; with one row per bit, the first match is the only one.
  for (const SERVICECFG_TYPE *row = ServiceCfgTypeTableGet(); row->key; ++row)
    if (row->type == type) return row;
  return nullptr;
}

// What the sources below `source` make of the service: the base file's
// configuration with, for the run-time source, the override file's keys over
// it. An empty object when they give nothing (no base file, or an invalid
// one); null when memory runs out.
json_object *LowerConfiguration(const char *service, int source) {
  quelb::JsonRef config;
  char path[kServiceCfgPathSize];
  // The base counts only when its path builds and names a regular file; a load that fails
  // validation yields null and falls to the empty object below.
  if (VARKServiceCfgConfigPathGet(SERVICECFG_SOURCE_BASE, service, path, sizeof path) == 0 &&
      QUELBFileIsRegular(path))
    config.reset(ServiceCfgRootObjectLoad(service, SERVICECFG_SOURCE_BASE));
  if (!config) config.reset(json_object_new_object());
  // Only the sources ranked after the base and before `source` are layered, so for the override
  // source this loop adds nothing to the base.
  for (int lower = SERVICECFG_SOURCE_OVERRIDE; config && lower < source; ++lower) {
    const quelb::JsonRef layer(ServiceCfgRootObjectLoad(service, lower));
    // A merge replaces whole top-level values, so a layer's parent object hides the lower one
    // entirely.
    ServiceCfgObjectMerge(layer.get(), config.get());
  }
  return config.release();
}

// A new array of the list's items, in list order; null when memory runs out.
json_object *ArrayOf(const QUELB_LIST *list) {
  quelb::JsonRef array(json_object_new_array());
  if (!array) return nullptr;
  for (int i = 0; list && i < list->nItem; ++i) {
    json_object *const item = json_object_new_string(list->items[i]);
    // Returning here drops the array still held by JsonRef, together with the items already added.
    if (!item) return nullptr;
    // A refused item is not owned by the array, so its own reference is released.
    if (json_object_array_add(array.get(), item) != 0) {
      json_object_put(item);
      return nullptr;
    }
  }
  return array.release();
}

// Puts value (whose reference it takes) under key in holder; false when
// memory runs out.
bool Replace(json_object *holder, const char *key, json_object *value) {
  // Deleting first makes the add a replacement rather than a duplicate key.
  json_object_object_del(holder, key);
  if (json_object_object_add(holder, key, value) == 0) return true;
  // On failure the taken reference is released, so the caller never owns value after the call.
  json_object_put(value);
  return false;
}

}  // namespace

const SERVICECFG_TYPE *ServiceCfgTypeTableGet() noexcept { return kTypes; }

int VARKServiceCfgConfigInfoGet(const char *service, int type, QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("servicecfg_config_info_get.c");
  if (!service || !ppList || !*ppList) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  if (!FindType(type)) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  // The effective configuration: base with the override and run-time keys merged over it.
  const quelb::JsonRef config(VARKServiceCfgRootObjectGet(service));
  if (!config) return -1;
  if (!quelb::JsonIsObject(config.get())) return QUELB_FAIL(QUELB_ERR_JSON, -1);
  for (const SERVICECFG_TYPE *row = ServiceCfgTypeTableGet(); row->key; ++row) {
    if (row->type != type) continue;
    json_object *holder = config.get();
    // A missing parent means the type has no items; a parent that is not an object is a format
    // error.
    if (row->parent) {
      holder = quelb::JsonMember(config.get(), row->parent);
      if (!holder) continue;
      if (!quelb::JsonIsObject(holder)) return QUELB_FAIL(QUELB_ERR_JSON, -1);
    }
    // Items are appended across rows; the return value 0 means success, not an empty result.
    if (VARKServiceCfgListGetFromArray(holder, row->key, ppList) < 0) return -1;
  }
  return 0;
}

int VARKServiceCfgListGetFromArray(json_object *obj, const char *key,
                                   QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("servicecfg_list_get_from_array.c");
  if (!obj || !key || !ppList || !*ppList) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  json_object *const array = quelb::JsonMember(obj, key);
  // No array, or not an array, leaves the list untouched and returns 0, even when the list already
  // held items.
  if (!array || !json_object_is_type(array, json_type_array)) return 0;
  const size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; ++i) {
    json_object *const item = json_object_array_get_idx(array, i);
    if (!json_object_is_type(item, json_type_string)) continue;
    const char *const text = json_object_get_string(item);
    // The list acts as a set. Example: a list holding "a" and an array ["a","b",1] gains only "b",
    // because non-strings are skipped, and the call returns 2.
    if (QUELBListFind(*ppList, text) >= 0) continue;
    // A list short of an item would be written back short: the whole read
    // fails instead.
    if (QUELBListPush(ppList, text) < 0) return -1;
  }
  // The count includes items the caller's list held before the call.
  return (*ppList)->nItem;
}

int VARKServiceCfgConfigInfoSet(const char *service, int type, const QUELB_LIST *list) noexcept {
  QUELB_LOG_NAME("servicecfg_config_info_set.c");
  if (!service) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  const SERVICECFG_TYPE *const row = FindType(type);
  if (!row) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  // Only the owning file is edited, so the lower sources' keys are not copied into it.
  const quelb::JsonRef file(ServiceCfgRootObjectLoad(service, row->source));
  if (!file) {
    QUELB_LOG(LOG_ERR, "Failed to get json object for set service config info");
    return -1;
  }
  if (!quelb::JsonIsObject(file.get())) return QUELB_FAIL(QUELB_ERR_JSON, -1);

  json_object *holder = file.get();
  if (row->parent) {
    holder = quelb::JsonMember(file.get(), row->parent);
    if (!quelb::JsonIsObject(holder)) {
      // The file's object will stand for the whole parent object: it starts
      // as the lower sources' one, so the keys beside this type's survive.
      const quelb::JsonRef lower(LowerConfiguration(service, row->source));
      if (!lower) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
      json_object *const from = quelb::JsonMember(lower.get(), row->parent);
      json_object *seed = nullptr;
      if (quelb::JsonIsObject(from)) {
        // A failed copy leaves seed null and is reported as running out of memory.
        if (json_object_deep_copy(from, &seed, nullptr) != 0) seed = nullptr;
      } else {
        seed = json_object_new_object();
      }
      if (!seed || !Replace(file.get(), row->parent, seed))
        return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
      // seed stays valid after Replace, because the file object now holds it.
      holder = seed;
    }
  }

  if (list && list->nItem > 0) {
    json_object *const array = ArrayOf(list);
    if (!array || !Replace(holder, row->key, array)) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
  } else {
    // Under a parent, deleting is enough: the file's parent object replaces the lower one whole
    // when merged, so the key stays gone.
    json_object_object_del(holder, row->key);
    // A top-level key missing from this file lets a lower source's list show
    // through again: while one holds the key, the list is written empty.
    if (!row->parent) {
      // Example: the base holds "required_varkservice": ["x"] and an empty list is set in the
      // override. The override then gets [], so the merged result shows [] instead of ["x"].
      const quelb::JsonRef lower(LowerConfiguration(service, row->source));
      if (!lower) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
      if (quelb::JsonMember(lower.get(), row->key)) {
        json_object *const empty = json_object_new_array();
        if (!empty || !Replace(holder, row->key, empty))
          return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
      }
    }
  }
  // The whole file object is written back, including its keys of other types.
  return VARKServiceCfgRootObjectSet(service, file.get(), row->source) == 0 ? 0 : -1;
}

int VARKServiceCfgStringValueGet(const char *service, const char *key, char *buf, int cb) noexcept {
  QUELB_LOG_NAME("servicecfg_string_value_get.c");
  if (!service || !key || !buf || cb < 1) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  const quelb::JsonRef config(VARKServiceCfgRootObjectGet(service));
  if (!config) return -1;
  json_object *const value = quelb::JsonMember(config.get(), key);
  // Only top-level keys are seen; when the key is absent, buf is left as it was.
  if (!value) return 0;
  if (!json_object_is_type(value, json_type_string)) return QUELB_FAIL(QUELB_ERR_JSON, -1);
  // Example: cb = 6 and the value "pauses" gives "pause".
  snprintf(buf, static_cast<size_t>(cb), "%s", json_object_get_string(value));
  return 1;
}

int VARKServiceCfgServiceRunkeyGet(const char *service, int *pRunKey) noexcept {
  QUELB_LOG_NAME("servicecfg_service_runkey_get.c");
  if (!service || !pRunKey) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  // Both values count by their first five characters.
  char autoStart[6] = {0};
  // A missing "auto_start" fails the call; "pause" may be absent.
  if (VARKServiceCfgStringValueGet(service, "auto_start", autoStart, sizeof autoStart) != 1)
    return -1;
  char pause[6] = {0};
  // An absent "pause" leaves its buffer empty, which never equals "yes".
  if (VARKServiceCfgStringValueGet(service, "pause", pause, sizeof pause) < 0) return -1;
  int runKey;
  // Matching ignores case here, but the comparison runs on the cut text, so "yes_please" becomes
  // "yes_p" and falls to the error.
  if (strcasecmp(autoStart, "yes") == 0) {
    runKey = strcasecmp(pause, "yes") == 0 ? SERVICE_RUNKEY_PAUSE : SERVICE_RUNKEY_START;
  } else if (strcasecmp(autoStart, "no") == 0) {
    runKey = SERVICE_RUNKEY_STOP;
  } else if (strcasecmp(autoStart, "pause") == 0) {
    runKey = SERVICE_RUNKEY_PAUSE;
  } else {
    // Any other "auto_start" value is a format error, and *pRunKey stays unchanged.
    return QUELB_FAIL(QUELB_ERR_JSON, -1);
  }
  *pRunKey = runKey;
  return 0;
}

int VARKServiceIsEnabled(const char *szService) noexcept {
  QUELB_LOG_NAME("service_is_enabled.c");
  if (!szService) return QUELB_BAD_ARG("((void *)0) != szService", 0);
  int runKey = 0;
  // Any failure to read the run key, including a missing "auto_start", reads as disabled.
  if (VARKServiceCfgServiceRunkeyGet(szService, &runKey) != 0) return 0;
  return runKey == SERVICE_RUNKEY_START || runKey == SERVICE_RUNKEY_PAUSE ? 1 : 0;
}

int VARKServiceIsPackage(const char *szService) noexcept {
  QUELB_LOG_NAME("service_is_package.c");
  if (!szService) return QUELB_BAD_ARG("((void *)0) != szService", 0);
  // Values longer than 31 bytes are cut and still compared exactly, and case matters here, unlike
  // "auto_start".
  char value[32] = {0};
  return VARKServiceCfgStringValueGet(szService, "is_package", value, sizeof value) == 1 &&
                 strcmp(value, "yes") == 0
             ? 1
             : 0;
}

int VARKServiceEnum(QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("service_enum.c");
  if (!ppList || !*ppList) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  QUELB_LIST *paths = QUELBListAlloc(512);
  if (!paths) return -1;
  // The guard frees the path list on every return below.
  const quelb::ScopeGuard freePaths([&paths] { QUELBListFree(paths); });
  // Yields full paths of the base files that passed validation; invalid ones have been moved
  // aside.
  if (VARKServiceCfgEnum(&paths) < 0) return -1;
  for (int i = 0; i < paths->nItem; ++i) {
    const char *const path = QUELBListGet(paths, i);
    const char *const slash = path ? strrchr(path, '/') : nullptr;
    if (!slash) continue;
    // "<name>.cfg": the enumeration keeps nothing else, and no path longer
    // than the name's buffer.
    char name[255];
    const size_t len = strlen(slash + 1);
    // The last four characters are dropped unchecked. Example: ".../nfs.cfg" has length 7 and
    // gives "nfs"; a name of 254 or more characters is skipped.
    if (len < 4 || len - 4 >= sizeof name) continue;
    memcpy(name, slash + 1, len - 4);
    name[len - 4] = '\0';
    QUELBListPush(ppList, name);  // a failed append is passed over
  }
  // Returns 0 even when some names were skipped or failed to append.
  return 0;
}
