// Version records (updater/version.h): the package's "VERSION" file, the
// installed system's "VERSION" and "varkinfo.conf", and the version gate
// between the two records.
//
// Input: the package's VERSION, "%%", the installed system's VERSION, "%%",
// its varkinfo.conf. The gate writes the message file and the update log:
// they land on this namespace's own /tmp and /var/log.
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "updater/version.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::PrivateMounts();
  fuzz::FreshDir("/var/log");
  fuzz::MkdirP("/tmp/package");
  fuzz::MkdirP("/tmp/root/etc.defaults");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> parts = fuzz::Split(data, size, 3);
  fuzz::WriteFile("/tmp/package/VERSION", parts[0]);
  fuzz::WriteFile("/tmp/root/etc.defaults/VERSION", parts[1]);
  fuzz::WriteFile("/tmp/root/etc.defaults/varkinfo.conf", parts[2]);

  PatchVersion package = {};
  SysVersion installed = {};
  int err = 0;
  const int havePackage = UPDTGetPatchVersion("/tmp/package", &package, &err);
  const int haveInstalled = UPDTGetSysVersion("/tmp/root", &installed, &err);
  if (havePackage == 0 && haveInstalled == 0) {
    for (int skip : {0, 1}) {
      for (int same : {0, 1}) UPDTCheckVersion(&installed, &package, skip, same, &err);
    }
  }
  unlink("/tmp/update.message");
  unlink("/var/log/varkupdate.log");
  return 0;
}
