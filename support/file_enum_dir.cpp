#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "support/file_enum.h"
#include "support/internal/source.h"

namespace {

constexpr size_t kPathMax = 4096;

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

}  // namespace

// Appends the names of dir's subdirectories (0x40) and regular files (0x80),
// symbolic links followed, in the order the directory yields them; with a
// pattern, only names that QUELBFileLineMatch accepts under the same flags.
// Returns the list's item count.
int QUELBFileEnumDir(const char *dir, const char *pattern, QUELB_LIST **ppList,
                     int flags) noexcept {
  QUELB_LOG_NAME("file_enum_dir.c");
  if (!dir || !ppList || !*ppList || flags < 0) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  std::unique_ptr<DIR, DirCloser> d(opendir(dir));
  if (!d) return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  if (!(flags & (QUELB_ENUM_DIRS | QUELB_ENUM_FILES))) flags |= QUELB_ENUM_DIRS | QUELB_ENUM_FILES;

  char path[kPathMax];
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(d.get());
    if (!entry) {
      // An error is not the end of the directory: the list would be short.
      if (errno != 0) return -1;
      break;
    }
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // A path that does not fit would name some other file.
    if (static_cast<size_t>(snprintf(path, sizeof path, "%s/%s", dir, name)) >= sizeof path)
      continue;
    struct stat st;
    if (stat(path, &st) != 0) continue;
    const bool keep = (S_ISDIR(st.st_mode) && (flags & QUELB_ENUM_DIRS)) ||
                      (S_ISREG(st.st_mode) && (flags & QUELB_ENUM_FILES));
    if (!keep) continue;
    if (pattern && QUELBFileLineMatch(name, pattern, flags) != 1) continue;
    if (QUELBListPush(ppList, name) < 0) return -1;
  }
  return (*ppList)->nItem;
}
