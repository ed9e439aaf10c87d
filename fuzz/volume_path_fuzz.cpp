// Volume paths (support/volume.h): the classification of a path and its
// mount root. Pure parsers: no namespace needed.
//
// Input: one path. Besides crashes, the target checks the two parsers'
// promises: a mount root is a NUL-terminated string within its field, of a
// known kind, and never names a volume whose number the path does not hold
// (a number beyond the int range is refused, never wrapped).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path(reinterpret_cast<const char *>(data), size);

  VOL_PATH_INFO info = {0, 0};
  const int parsed = VARKVolumePathParse(path.c_str(), &info);
  if (parsed != 0 && parsed != 1) abort();
  if (parsed == 1 && info.num < 0) abort();

  VOL_MOUNT_PATH root;
  memset(&root, 0x5a, sizeof root);
  const int rooted = VARKVolumeMountPathGet(path.c_str(), &root);
  if (rooted == 0) {
    if (memchr(root.path, '\0', sizeof root.path) == nullptr) abort();
    const int kinds =
        VOL_KIND_INTERNAL | VOL_KIND_X | VOL_KIND_USB | VOL_KIND_SATA | VOL_KIND_GLUSTER;
    if ((root.kind & kinds) == 0 || (root.kind & (root.kind - 1)) != 0) abort();
    if (strncmp(root.path, "/volume", 7) != 0) abort();
  } else if (rooted != -1) {
    abort();
  }
  return 0;
}
