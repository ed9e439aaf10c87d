// Service configurations: each service's JSON configuration from three
// files (base, override, run-time), loaded, validated against the rule table,
// merged into the service's effective configuration, enumerated (invalid
// base files are moved into "error/") and written back atomically.
//
// A JSON object returned here belongs to the caller, who releases it with
// json_object_put. A key whose value is the JSON null counts as absent.
#pragma once

#include <json-c/json.h>

#include "support/list.h"

// Configuration sources of a service, lowest priority first.
enum : int {
  SERVICECFG_SOURCE_BASE = 0,      // "/usr/vark/etc/varkservice.d/%s.cfg", required
  SERVICECFG_SOURCE_OVERRIDE = 1,  // "/usr/vark/etc/varkservice.override/%s.cfg"
  SERVICECFG_SOURCE_RUNTIME = 2,   // "/run/varkservice/service/%s.cfg"
};

// Size of the buffers that hold the path of a service's file (with its NUL).
constexpr int kServiceCfgPathSize = 4095;

// The path of the service's file for source, in szPath (cbPath bytes with the
// NUL). A path that does not fit, or a name holding "/", is refused.
int VARKServiceCfgConfigPathGet(int source, const char *szServ, char *szPath, int cbPath) noexcept;
// One source's top-level object: a missing (or, but for the base file,
// unparsable) file gives an empty object. Null for a base file that is
// missing, no object or invalid; an override or run-time file holding JSON
// of another type is deleted and gives null.
json_object *ServiceCfgRootObjectLoad(const char *szServ, int source) noexcept;
// Copies every top-level key of src over the same key of dst; a replaced key
// moves to the end of dst's key order. A src that holds dst somewhere is
// merged as a copy of itself, so dst never comes to hold itself.
void ServiceCfgObjectMerge(json_object *src, json_object *dst) noexcept;
// The effective configuration: base, then override, then run-time keys.
json_object *VARKServiceCfgRootObjectGet(const char *szServ) noexcept;
// Writes pObj pretty-printed to szPath with mode 0644, creating the directory
// (root, 0755) when missing; the file is replaced by a rename.
int ServiceCfgRootObjectWrite(const char *szPath, json_object *pObj) noexcept;
// Writes pObj as the service's file of source; pObj stays the caller's.
int VARKServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int source) noexcept;
// 0 when the base file at path passes the rule table, else -1.
int VARKServiceCfgValidate(const char *path) noexcept;
// Appends the path of every valid base file to *ppList and moves invalid
// ones into "/usr/vark/etc/varkservice.d/error".
int VARKServiceCfgEnum(QUELB_LIST **ppList) noexcept;
