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

  int n = 0, a = 0, b = 0;
  char component[4096];

  // Each form needs only its numbers (and component) to be read; whatever
  // follows them does not matter.
  if (sscanf(path, "/volume%d.snap_%d/%*s", &n, &a) == 2) {
    SetRoot(out, "%s%d.snap_%d", "/volume", n, a);
    out->kind = VOL_KIND_INTERNAL;
  } else if (sscanf(path, "/volume%d/%*s", &n) == 1) {
    SetRoot(out, "%s%d", "/volume", n);
    out->kind = VOL_KIND_INTERNAL;
  } else if (sscanf(path, "/volumeGluster%d/%*s", &n) == 1) {
    SetRoot(out, "%s%d", "/volumeGluster", n);
    out->kind = VOL_KIND_GLUSTER;
  } else if (sscanf(path, "/volumeX%d/%*s", &n) == 1) {
    SetRoot(out, "%s%d", "/volumeX", n);
    out->kind = VOL_KIND_X;
  } else if (sscanf(path, "/volumeUSB%d/usbshare%d-%d/%*s", &n, &a, &b) == 3) {
    SetRoot(out, "%s%d/%s%d-%d", "/volumeUSB", n, "usbshare", a, b);
    out->kind = VOL_KIND_USB;
  } else if (sscanf(path, "/volumeUSB%d/%4095[^/]", &n, component) == 2 &&
             StartsWith(component, "usbshare")) {
    SetRoot(out, "%s%d/%s", "/volumeUSB", n, component);
    out->kind = VOL_KIND_USB;
  } else if (sscanf(path, "/volumeSATA%d/satashare%d-%d/%*s", &n, &a, &b) == 3) {
    SetRoot(out, "%s%d/%s%d-%d", "/volumeSATA", n, "satashare", a, b);
    out->kind = VOL_KIND_SATA;
  } else if (sscanf(path, "/volumeSATA%d/%4095[^/]", &n, component) == 2 &&
             strcmp(component, "satashare") == 0) {
    SetRoot(out, "%s%d/%s", "/volumeSATA", n, "satashare");
    out->kind = VOL_KIND_SATA;
  } else if (StartsWith(path, "/volumeSATA/satashare") &&
             sscanf(path, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
    SetRoot(out, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
    out->kind = VOL_KIND_SATA;
  } else if (StartsWith(path, "/volumeSATA/satashare")) {
    SetRoot(out, "%s/%s", "/volumeSATA", "satashare");
    out->kind = VOL_KIND_SATA;
  } else {
    return -1;
  }
  return 0;
}
