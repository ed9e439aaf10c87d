#include "support/conf.h"
#include "support/file.h"
#include "support/internal/source.h"

// 1 when HA is running and this node holds the active role.
int VARKHaIsActive() noexcept {
  return VARKHaIsRunning() == 1 && QUELBFileIsRegular("/tmp/ha_role_active") ? 1 : 0;
}
