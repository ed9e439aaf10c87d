// Typed queries on the service configurations (support/servicecfg.h): the
// configured services, the string lists a configuration holds under fixed
// keys (its configuration types), single string values, whether a service
// starts automatically and whether it is a package.
//
// Reads go to the effective configuration; a list is written back to the one
// source file that owns its type.
#pragma once

#include <json-c/json.h>

#include "support/list.h"

// Configuration types: one bit each; a call names exactly one.
enum : int {
  SERVICECFG_TYPE_VOLUME = 0x1,     // "required_resource" / "volume"
  SERVICECFG_TYPE_SHARE = 0x2,      // "required_resource" / "share"
  SERVICECFG_TYPE_UPSTART = 0x4,    // "init_job_map" / "upstart"
  SERVICECFG_TYPE_SYSV = 0x8,       // "init_job_map" / "sysv"
  SERVICECFG_TYPE_REQUIRED = 0x10,  // "required_varkservice"
  SERVICECFG_TYPE_CONFLICT = 0x20,  // "conflict_varkservice"
  SERVICECFG_TYPE_FIREWALL = 0x40,  // "firewall_section_map"
  SERVICECFG_TYPE_CUSTOM = 0x80,    // top-level "custom"
  SERVICECFG_TYPE_REQUEST = 0x100,  // "request_service"
};

// One row of the configuration type table.
struct SERVICECFG_TYPE {
  int type;            // one bit; 0 in the closing row
  const char *key;     // JSON key of the string array; null in the closing row
  const char *parent;  // top-level object holding the key; null: the top level
  int source;          // the source file that owns the type and receives its writes
};

// Run keys of a service.
enum : int {
  SERVICE_RUNKEY_START = 1,  // starts automatically
  SERVICE_RUNKEY_STOP = 2,   // does not start
  SERVICE_RUNKEY_PAUSE = 3,  // paused
};

// The type table, ended by a row whose key is null.
const SERVICECFG_TYPE *ServiceCfgTypeTableGet() noexcept;
// Appends the strings of the type's array in the effective configuration.
int VARKServiceCfgConfigInfoGet(const char *service, int type, QUELB_LIST **ppList) noexcept;
// Appends the string elements of obj's array under key that the list does not
// hold yet; returns the list's item count, 0 when there is no such array.
int VARKServiceCfgListGetFromArray(json_object *obj, const char *key, QUELB_LIST **ppList) noexcept;
// Replaces the type's array in its owning source file with the list's items
// (null or empty list: no items).
int VARKServiceCfgConfigInfoSet(const char *service, int type, const QUELB_LIST *list) noexcept;
// 1 with the top-level string value copied into buf (cut to cb - 1 bytes),
// 0 when the key is absent, -1 on failure.
int VARKServiceCfgStringValueGet(const char *service, const char *key, char *buf, int cb) noexcept;
int VARKServiceCfgServiceRunkeyGet(const char *service, int *pRunKey) noexcept;
// 1 when the service starts automatically or is paused, else 0.
int VARKServiceIsEnabled(const char *szService) noexcept;
// 1 when the service's "is_package" is exactly "yes", else 0.
int VARKServiceIsPackage(const char *szService) noexcept;
// Appends the name of every service with a valid base file.
int VARKServiceEnum(QUELB_LIST **ppList) noexcept;
