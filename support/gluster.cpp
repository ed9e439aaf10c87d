/*
 * Reads this node's GlusterFS role from a key-value configuration file. Role and id lookups apply
 * only after the system info file reports the cluster join as "yes". A role is a number from 1 to
 * 15, used as a bit set that callers test against a mask.
 */
#include "support/gluster.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "support/file.h"
#include "support/internal/source.h"

namespace {

constexpr char kGlusterConf[] = "/var/packages/GlusterfsMgmt/etc/varkgluster.conf";
constexpr char kSystemInfo[] = "/etc/varkinfo.conf";
constexpr int kIdSize = 64;
constexpr int kRoleSize = 8;

bool JoinedCms() { return QUELBFileCheckKeyValue(kSystemInfo, "join_wym_cms", "yes", 0) == 1; }

}  // namespace

int GlusterConfGet(const char *key, char *buf, int cbBuf) noexcept {
  QUELB_LOG_NAME("varkglusterfs_int.c");
  if (!key) {
    QUELB_LOG(LOG_ERR, "Bad Parameter");
    return -1;
  }
  // A missing configuration file yields 0, the same as "no value", and the buffer is left
  // untouched.
  if (!QUELBFileIsRegular(kGlusterConf)) return 0;
  // The buffer is zeroed first, so the string `strtol` reads later is empty unless the lookup
  // writes into it.
  if (buf && cbBuf > 0) memset(buf, 0, static_cast<size_t>(cbBuf));
  return QUELBFileGetKeyValue(kGlusterConf, key, buf, cbBuf, 0);
}

int GlusterRoleGet() noexcept {
  char role[kRoleSize];
  const int ret = GlusterConfGet("role", role, sizeof role);
  if (ret <= 0) return ret;
  const long value = strtol(role, nullptr, 10);
  // Any value outside 1..15, including text that does not parse, counts as no role (0).
  return (value >= 1 && value <= 15) ? static_cast<int>(value) : 0;
}

int GlusterNodeRoleGet() noexcept {
  if (!JoinedCms()) return 0;
  char id[kIdSize];
  const int ret = GlusterConfGet("gluster_id", id, sizeof id);
  // Without a `gluster_id` entry the node has no role; the lookup result, 0 or negative, is passed
  // through.
  if (ret <= 0) return ret;
  return GlusterRoleGet();
}

int GlusterRoleCheck(int mask) noexcept {
  const int role = GlusterNodeRoleGet();
  if (role <= 0) return role;
  return (role & mask) ? 1 : 0;
}

int VARKGlusterIsStorageNode() noexcept { return GlusterRoleCheck(GLUSTER_ROLE_STORAGE); }

int VARKGlusterIdGet(char *buf, unsigned cbBuf) noexcept {
  QUELB_LOG_NAME("varkglusterfs_int.c");
  if (!JoinedCms()) return 0;
  const int role = GlusterRoleGet();
  if (role <= 0) return role;
  // The buffer must hold at least 64 bytes, the size used for `gluster_id`.
  if (!buf || cbBuf < kIdSize) {
    QUELB_LOG(LOG_ERR, "Bad Parameter");
    return -1;
  }
  // An unsigned size above `INT_MAX` is clamped so it fits the int parameter.
  return GlusterConfGet("gluster_id", buf, cbBuf > INT_MAX ? INT_MAX : static_cast<int>(cbBuf));
}
