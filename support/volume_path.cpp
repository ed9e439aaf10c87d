#include "support/volume.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "support/internal/source.h"

namespace {

bool StartsWith(const char *s, const char *prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The volume number at the start of rest: its leading digits, 0 when there
// are none. False when the number does not fit an int.
bool LeadingNumber(const char *rest, int *num) {
  long long value = 0;
  for (const char *p = rest; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return false;
  }
  *num = static_cast<int>(value);
  return true;
}

// Only digits up to the end of the path or its first '/'.
bool DigitsOnly(const char *rest) {
  for (const char *p = rest; *p && *p != '/'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// A number read by sscanf's %lld (which gives the nearest limit when the
// digits go beyond long long) that is also an int.
bool FitInt(long long v) { return v >= INT_MIN && v <= INT_MAX; }

// The mount root, cut to the size of its field.
__attribute__((format(printf, 2, 3))) void SetRoot(VOL_MOUNT_PATH *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(out->path, sizeof out->path, fmt, ap);
  va_end(ap);
}

}  // namespace

int VARKVolumePathParse(const char *path, VOL_PATH_INFO *out) noexcept {
  QUELB_LOG_NAME("volume_path_parse.c");
  if (!path || !out) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);

  static const struct {
    const char *prefix;
    int kind;
    bool digitsOnly;
  } kForms[] = {
      {"/volumeX", VOL_KIND_X, true},        {"/volumeUSB", VOL_KIND_USB, false},
      {"/volumeSATA", VOL_KIND_SATA, false}, {"/volumeGluster", VOL_KIND_GLUSTER, false},
      {"/volume", VOL_KIND_INTERNAL, true},
  };
  for (const auto &form : kForms) {
    if (!StartsWith(path, form.prefix)) continue;
    const char *rest = path + strlen(form.prefix);
    int num = 0;
    if ((form.digitsOnly && !DigitsOnly(rest)) || !LeadingNumber(rest, &num)) break;
    out->num = num;
    out->kind = form.kind;
    return 1;
  }
  QUELB_LOG(LOG_DEBUG, "NOT supported volume path: %s", path);
  return 0;
}

int VARKVolumeMountPathGet(const char *path, VOL_MOUNT_PATH *out) noexcept {
  QUELB_LOG_NAME("volume_path_parse.c");
  if (!path || !out) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);

  // Read wide, so that a number beyond the int range is seen as such rather
  // than wrapped to another volume's number.
  long long n = 0, a = 0, b = 0;
  char component[4096];

  // Each form needs only its numbers (and component) to be read; whatever
  // follows them does not matter.
  if (sscanf(path, "/volume%lld.snap_%lld/%*s", &n, &a) == 2) {
    if (!FitInt(n) || !FitInt(a)) return -1;
    SetRoot(out, "%s%lld.snap_%lld", "/volume", n, a);
    out->kind = VOL_KIND_INTERNAL;
  } else if (sscanf(path, "/volume%lld/%*s", &n) == 1) {
    if (!FitInt(n)) return -1;
    SetRoot(out, "%s%lld", "/volume", n);
    out->kind = VOL_KIND_INTERNAL;
  } else if (sscanf(path, "/volumeGluster%lld/%*s", &n) == 1) {
    if (!FitInt(n)) return -1;
    SetRoot(out, "%s%lld", "/volumeGluster", n);
    out->kind = VOL_KIND_GLUSTER;
  } else if (sscanf(path, "/volumeX%lld/%*s", &n) == 1) {
    if (!FitInt(n)) return -1;
    SetRoot(out, "%s%lld", "/volumeX", n);
    out->kind = VOL_KIND_X;
  } else if (sscanf(path, "/volumeUSB%lld/usbshare%lld-%lld/%*s", &n, &a, &b) == 3) {
    if (!FitInt(n) || !FitInt(a) || !FitInt(b)) return -1;
    SetRoot(out, "%s%lld/%s%lld-%lld", "/volumeUSB", n, "usbshare", a, b);
    out->kind = VOL_KIND_USB;
  } else if (sscanf(path, "/volumeUSB%lld/%4095[^/]", &n, component) == 2 &&
             StartsWith(component, "usbshare")) {
    if (!FitInt(n)) return -1;
    SetRoot(out, "%s%lld/%s", "/volumeUSB", n, component);
    out->kind = VOL_KIND_USB;
  } else if (sscanf(path, "/volumeSATA%lld/satashare%lld-%lld/%*s", &n, &a, &b) == 3) {
    if (!FitInt(n) || !FitInt(a) || !FitInt(b)) return -1;
    SetRoot(out, "%s%lld/%s%lld-%lld", "/volumeSATA", n, "satashare", a, b);
    out->kind = VOL_KIND_SATA;
  } else if (sscanf(path, "/volumeSATA%lld/%4095[^/]", &n, component) == 2 &&
             strcmp(component, "satashare") == 0) {
    if (!FitInt(n)) return -1;
    SetRoot(out, "%s%lld/%s", "/volumeSATA", n, "satashare");
    out->kind = VOL_KIND_SATA;
  } else if (StartsWith(path, "/volumeSATA/satashare") &&
             sscanf(path, "/volumeSATA/satashare%lld-%lld/%*s", &a, &b) == 2) {
    if (!FitInt(a) || !FitInt(b)) return -1;
    SetRoot(out, "%s/%s%lld-%lld", "/volumeSATA", "satashare", a, b);
    out->kind = VOL_KIND_SATA;
  } else if (StartsWith(path, "/volumeSATA/satashare")) {
    SetRoot(out, "%s/%s", "/volumeSATA", "satashare");
    out->kind = VOL_KIND_SATA;
  } else {
    return -1;
  }
  return 0;
}
