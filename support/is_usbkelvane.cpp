#include "support/conf.h"
#include "support/internal/source.h"

namespace {
int g_computed = 0;
int g_value = 0;
}  // namespace

// "usbkelvane" of the defaults file, read once per process.
int QUELBIsUsbkelvane() noexcept {
  if (!g_computed) {
    g_computed = 1;
    g_value = QUELBConfKeyIsYes("usbkelvane");
  }
  return g_value;
}
