#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/system_file.h"

namespace {

// The standard files of an update package, never listed as patch files.
constexpr char kStandardFiles[][SYSTEM_PATCH_NAME_SIZE] = {
    "hda1.tgz",      "indexdb.txz",  "varkhdpack_img.txz",
    "checksum.vark", "Varkesol.sig", "RedBoot.msys",
};

bool IsStandard(const char *name) {
  for (const auto &standard : kStandardFiles)
    if (strcmp(name, standard) == 0) return true;
  return false;
}

// A regular file by the entry's own type; entries of unreported type are
// looked at without following a symbolic link.
bool IsRegularEntry(DIR *dir, const struct dirent *ent) {
  if (ent->d_type == DT_REG) return true;
  if (ent->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int VARKSystemPatchFileGet(const char *dir, char names[][SYSTEM_PATCH_NAME_SIZE], int cbNames,
                           int *pCount) noexcept {
  QUELB_LOG_NAME("lib/system/system_patch_file_get.c");
  if (!dir || !names || !pCount || cbNames <= 0) {
    QUELB_LOG(LOG_ERR, "parameter cannot be NULL");
    return -1;
  }
  DIR *d = opendir(dir);
  if (!d) {
    QUELB_LOG(LOG_ERR, "failed to open %s directory", dir);
    return -5;
  }
  quelb::ScopeGuard closeDir([d] { closedir(d); });

  const int slots = cbNames / SYSTEM_PATCH_NAME_SIZE;
  *pCount = 0;
  for (;;) {
    errno = 0;
    const struct dirent *ent = readdir(d);
    if (!ent) {
      // A listing cut short by a read error would leave patch files behind
      // unnoticed: it is a failure, not the end of the directory.
      if (errno != 0) {
        QUELB_LOG(LOG_ERR, "failed to read %s directory", dir);
        return -5;
      }
      break;
    }
    if (!IsRegularEntry(d, ent) || IsStandard(ent->d_name)) continue;
    // A name is stored whole or not at all.
    if (*pCount >= slots || strlen(ent->d_name) >= SYSTEM_PATCH_NAME_SIZE) {
      QUELB_LOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
      return -7;
    }
    strcpy(names[*pCount], ent->d_name);
    ++*pCount;
  }
  return 0;
}
