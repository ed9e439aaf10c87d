// The service configuration store: the three files of a service, their
// validation, merging, enumeration and atomic write-back.
#include "support/servicecfg.h"

#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/error.h"
#include "support/file.h"
#include "support/file_enum.h"
#include "support/fs_info.h"
#include "support/internal/bad_arg.h"
#include "support/internal/json_ref.h"
#include "support/internal/source.h"
#include "support/internal/temp_file.h"
#include "support/internal/unique.h"

namespace {

constexpr const char *kSourceDirs[] = {
    "/usr/vark/etc/varkservice.d",
    "/usr/vark/etc/varkservice.override",
    "/run/varkservice/service",
};
constexpr char kBaseDir[] = "/usr/vark/etc/varkservice.d";
constexpr char kErrorDir[] = "/usr/vark/etc/varkservice.d/error";
constexpr char kSuffix[] = ".cfg";
// The enumeration's paths: at most 254 characters.
constexpr size_t kEnumPathSize = 255;

// One row of the validation table.
struct SERVICECFG_RULE {
  const char *key;
  const char *parent;  // top-level object holding the key; null: the top level
  json_type type;
  int optional;
};

constexpr SERVICECFG_RULE kRules[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_varkservice", nullptr, json_type_array, 1},
    {"conflict_varkservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
};
static_assert(sizeof kRules / sizeof kRules[0] == 23, "the rule table has 23 rows");

bool EndsWith(const char *text, const char *suffix) {
  const size_t n = strlen(text), m = strlen(suffix);
  return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

// "%s/%s" in buf; false when it does not fit whole.
template <size_t N>
bool JoinPath(char (&buf)[N], const char *dir, const char *name) {
  const int n = snprintf(buf, N, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < N;
}

// Checks the parsed base file against one rule; logs why it fails.
bool PassesRule(const json_object *root, const SERVICECFG_RULE &rule) {
  QUELB_LOG_NAME("servicecfg_validate.c");
  const json_object *parent = root;
  if (rule.parent) {
    parent = quelb::JsonMember(root, rule.parent);
    if (!parent) {
      if (rule.optional) return true;
      QUELB_LOG(LOG_ERR, "required object [%s] is not exist", rule.parent);
      return false;
    }
  }
  if (!quelb::JsonIsObject(parent)) {
    QUELB_LOG(LOG_ERR, "[%s] is not a json type object", rule.parent ? rule.parent : "(null)");
    return false;
  }
  const json_object *value = quelb::JsonMember(parent, rule.key);
  if (!value) {
    if (rule.optional) return true;
    QUELB_LOG(LOG_ERR, "required key [%s] not exist", rule.key);
    return false;
  }
  if (!json_object_is_type(value, rule.type)) {
    QUELB_LOG(LOG_ERR, "[%s] json type is not correct", rule.key);
    return false;
  }
  if (rule.type == json_type_array && json_object_array_length(value) == 0) {
    QUELB_LOG(LOG_ERR, "[%s] json array is empty", rule.key);
    return false;
  }
  return true;
}

// Moves an invalid base file into the error directory under its own name.
void MoveAside(const char *path, const char *name) {
  QUELB_LOG_NAME("servicecfg_enum.c");
  char dest[kEnumPathSize];
  if (!JoinPath(dest, kErrorDir, name)) {
    // A cut name would move the file over another one: it stays where it is.
    QUELB_LOG(LOG_ERR, "Path too long to move [%s] into [%s]", path, kErrorDir);
    QUELB_RECORD(QUELB_ERR_BAD_ARG);
    return;
  }
  if (mkdir(kErrorDir, 0755) != 0)
    QUELB_LOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", kErrorDir, errno);
  if (rename(path, dest) != 0)
    QUELB_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path, dest, errno);
}

}  // namespace

int VARKServiceCfgConfigPathGet(int source, const char *szServ, char *szPath, int cbPath) noexcept {
  QUELB_LOG_NAME("servicecfg_config_path_get.c");
  if (!szServ) return QUELB_BAD_ARG("((void *)0) != szServ", -1);
  if (!szPath) return QUELB_BAD_ARG("((void *)0) != szPath", -1);
  if (cbPath < 1) return QUELB_BAD_ARG("0 < cbPath", -1);
  if (source < SERVICECFG_SOURCE_BASE || source > SERVICECFG_SOURCE_RUNTIME)
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  // A name is one file name: a "/" would reach outside the source's directory.
  if (strchr(szServ, '/')) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  // A cut path would name another file.
  const size_t need = strlen(kSourceDirs[source]) + 1 + strlen(szServ) + strlen(kSuffix) + 1;
  if (need > static_cast<size_t>(cbPath)) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  snprintf(szPath, need, "%s/%s%s", kSourceDirs[source], szServ, kSuffix);
  return 0;
}

json_object *ServiceCfgRootObjectLoad(const char *szServ, int source) noexcept {
  QUELB_LOG_NAME("servicecfg_root_object_get.c");
  if (!szServ) return QUELB_BAD_ARG("((void *)0) != szServ", nullptr);
  char path[kServiceCfgPathSize];
  if (VARKServiceCfgConfigPathGet(source, szServ, path, sizeof path) != 0) {
    QUELB_LOG(LOG_ERR, "Fail to get config for service [%s]", szServ);
    return nullptr;
  }
  quelb::JsonRef obj;
  if (QUELBFileIsRegular(path)) {
    obj.reset(json_object_from_file(path));
  } else if (source == SERVICECFG_SOURCE_BASE) {
    QUELB_LOG(LOG_ERR, "service config for service [%s] is not exist", szServ);
    return nullptr;
  }
  if (!obj) {
    obj.reset(json_object_new_object());
    if (!obj) {
      QUELB_LOG(LOG_ERR, "Failed to create json object for service [%s]", szServ);
      return nullptr;
    }
  }
  if (source == SERVICECFG_SOURCE_BASE) {
    if (!quelb::JsonIsObject(obj.get())) {
      QUELB_LOG(LOG_ERR, "Incorrect object format on service [%s]", szServ);
      return nullptr;
    }
    if (VARKServiceCfgValidate(path) != 0) {
      QUELB_LOG(LOG_ERR, "Failed to validate service file [%s]", path);
      return nullptr;
    }
    return obj.release();
  }
  if (quelb::JsonIsObject(obj.get())) return obj.release();
  QUELB_LOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
            szServ, source, path);
  unlink(path);
  return nullptr;
}

namespace {

// True when target is value itself or lies anywhere inside it.
bool JsonHolds(json_object *value, const json_object *target) noexcept {
  if (value == target) return true;
  if (json_object_is_type(value, json_type_array)) {
    const size_t n = json_object_array_length(value);
    for (size_t i = 0; i < n; ++i)
      if (JsonHolds(json_object_array_get_idx(value, i), target)) return true;
  } else if (quelb::JsonIsObject(value)) {
    json_object_object_foreach(value, key, member) {
      (void)key;
      if (JsonHolds(member, target)) return true;
    }
  }
  return false;
}

}  // namespace

void ServiceCfgObjectMerge(json_object *src, json_object *dst) noexcept {
  // An object merged into itself stays as it is: walking it while each key
  // moves to its end would never end.
  if (!quelb::JsonIsObject(src) || !quelb::JsonIsObject(dst) || src == dst) return;
  // src, or a value being copied, may live only through dst (src may be one
  // of dst's values): deleting a key of dst must not free what is still to
  // be added or walked.
  const quelb::JsonRef keepSrc(json_object_get(src));
  // A value of src that holds dst would make dst hold itself: json-c refuses
  // dst as its own member (after its key was deleted), and a deeper one is a
  // cycle that is never freed. Such a src is merged as a copy taken before
  // dst changes, which gives what merging a copy of src gives; a copy that
  // cannot be made leaves dst as it was.
  quelb::JsonRef copy;
  if (JsonHolds(src, dst)) {
    json_object *copied = nullptr;
    if (json_object_deep_copy(src, &copied, nullptr) != 0) return;
    copy.reset(copied);
    src = copied;
  }
  json_object_object_foreach(src, key, value) {
    json_object *const ref = json_object_get(value);
    json_object_object_del(dst, key);
    if (json_object_object_add(dst, key, ref) != 0) json_object_put(ref);
  }
}

json_object *VARKServiceCfgRootObjectGet(const char *szServ) noexcept {
  QUELB_LOG_NAME("servicecfg_root_object_get.c");
  if (!szServ) return QUELB_BAD_ARG("((void *)0) != szServ", nullptr);
  json_object *const base = ServiceCfgRootObjectLoad(szServ, SERVICECFG_SOURCE_BASE);
  if (!base) return nullptr;
  for (int source : {SERVICECFG_SOURCE_OVERRIDE, SERVICECFG_SOURCE_RUNTIME}) {
    const quelb::JsonRef layer(ServiceCfgRootObjectLoad(szServ, source));
    ServiceCfgObjectMerge(layer.get(), base);
  }
  return base;
}

int ServiceCfgRootObjectWrite(const char *szPath, json_object *pObj) noexcept {
  QUELB_LOG_NAME("servicecfg_root_object_set.c");
  if (!szPath) return QUELB_BAD_ARG("((void *)0) != szPath", -1);
  if (!pObj) return QUELB_BAD_ARG("NULL != pObj", -1);
  quelb::UniqueMalloc<char> copy(strdup(szPath));
  const char *const dir = copy.get() ? dirname(copy.get()) : nullptr;
  if (!dir) {
    QUELB_LOG(LOG_ERR, "faild to get dir path [%s]", szPath);
    return -1;
  }
  if (VARKFSMkdirP(dir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
    QUELB_LOG(LOG_ERR, "VARKFSMkdirP(%s) failed. " QUELB_ERR_FMT " (%m)", dir, QUELB_ERR_ARGS);
    return -1;
  }

  // The new content becomes the target only whole and on disk: written to a
  // temporary file beside it, given its mode, synced, then renamed over it.
  quelb::TempFile temp;
  if (const int code = temp.Create(szPath, 0600)) return QUELB_FAIL(code, -1);
  if (json_object_to_fd(fileno(temp.out()), pObj, JSON_C_TO_STRING_PRETTY) != 0)
    return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  if (temp.SetMode(0644) != 0) {
    QUELB_LOG(LOG_ERR, "Fail to chmod [%s]. errno=%m", szPath);
    return -1;
  }
  if (const int code = temp.Commit(szPath, kSourceName)) return QUELB_FAIL(code, -1);
  return 0;
}

int VARKServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int source) noexcept {
  QUELB_LOG_NAME("servicecfg_root_object_set.c");
  if (!szServ || !pObj) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  char path[kServiceCfgPathSize];
  if (VARKServiceCfgConfigPathGet(source, szServ, path, sizeof path) != 0) return -1;
  return ServiceCfgRootObjectWrite(path, pObj);
}

int VARKServiceCfgValidate(const char *path) noexcept {
  QUELB_LOG_NAME("servicecfg_validate.c");
  if (!path) {
    QUELB_LOG(LOG_ERR, "Bad Parameters.");
    return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  }
  if (access(path, R_OK) != 0)
    return QUELB_FAIL(errno == ENOENT ? QUELB_ERR_FILE_MISSING : QUELB_ERR_SYSTEM, -1);
  const quelb::JsonRef root(json_object_from_file(path));
  if (!root) {
    QUELB_LOG(LOG_ERR, "[%s] is not a json format file.", path);
    return QUELB_FAIL(QUELB_ERR_JSON, -1);
  }
  for (const SERVICECFG_RULE &rule : kRules) {
    if (!PassesRule(root.get(), rule)) {
      QUELB_LOG(LOG_ERR, "[%s] CheckFromat failed", path);
      return QUELB_FAIL(QUELB_ERR_JSON, -1);
    }
  }
  return 0;
}

int VARKServiceCfgEnum(QUELB_LIST **ppList) noexcept {
  QUELB_LOG_NAME("servicecfg_enum.c");
  if (!ppList || !*ppList) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  QUELB_LIST *names = QUELBListAlloc(1024);
  if (!names) return -1;
  const quelb::ScopeGuard freeNames([&names] { QUELBListFree(names); });
  if (QUELBFileEnumDir(kBaseDir, nullptr, &names, QUELB_ENUM_FILES) < 0) return -1;

  for (int i = 0; i < names->nItem; ++i) {
    const char *const name = QUELBListGet(names, i);
    if (!name || !EndsWith(name, kSuffix)) continue;
    char path[kEnumPathSize];
    if (!JoinPath(path, kBaseDir, name)) {
      // A cut path would read, list or move another file.
      QUELB_LOG(LOG_ERR, "Path too long for [%s] in [%s]", name, kBaseDir);
      QUELB_RECORD(QUELB_ERR_BAD_ARG);
      continue;
    }
    if (VARKServiceCfgValidate(path) == 0) {
      QUELBListPush(ppList, path);  // a failed append is passed over
    } else {
      MoveAside(path, name);
    }
  }
  return 0;
}
