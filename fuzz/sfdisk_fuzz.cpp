// The sfdisk output reader (`RCPartitionConfigs`, updater/capacity.h): the
// partition line that "/sbin/sfdisk -l -uS -N<n> /dev/<disk>" prints.
//
// Input: the program's output. "/sbin/sfdisk" is the stand-in (in this
// process's own mount namespace, where /usr is made writable by an overlay),
// which prints the fixture "/run/standin/sfdisk/<disk><n>" as it is; the
// reader runs the program through the library's pipe, as on the appliance.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_env.h"
#include "updater/capacity.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string program = fuzz::ReadHostFile(STANDINS_DIR "/sfdisk");
  fuzz::PrivateMounts();
  fuzz::WritableDir("/usr");
  fuzz::FreshDir("/run");
  fuzz::MkdirP("/run/standin/sfdisk");
  fuzz::InstallProgram(program, "/sbin/sfdisk");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::WriteFile("/run/standin/sfdisk/sda3",
                  std::string(reinterpret_cast<const char *>(data), size));
  uint64_t start = 0, id = 0;
  RCPartitionConfigs(3, "/dev/sda", &start, &id);
  unlink("/run/standin/sfdisk.args");  // the stand-in's record of its calls
  return 0;
}
