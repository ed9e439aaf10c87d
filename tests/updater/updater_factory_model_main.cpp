// The updater of a model that needs its factory partition verified at its
// root (factory flags 2), as no model of this build does: the update run's
// factory step makes its attempts on the appliance's factory partition
// "/dev/varkboot1" and fails when that does not verify. The program is
// linked with the step wrapped (tests/CMakeLists.txt); everything else is
// the updater's own.
#include "support/boot/boot_lock.h"
#include "updater/factory.h"
#include "updater/updater.h"

extern "C" int __wrap__Z26UPDTUpdateFactoryPartitionPi(int *fatal) noexcept {
  static const FactoryUpdateOps kOps = {
      [] { return 2; },
      [] { return VARKBoot1Mount(); },
      [] { return VARKBoot1Umount(); },
      VARKFactoryVerifyPatch,
  };
  return UPDTUpdateFactoryPartitionWith(fatal, kOps);
}

int main(int argc, char **argv) { return UpdaterMain(argc, argv); }
