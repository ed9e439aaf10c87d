/*
 * Creates a directory path one component at a time, the way `mkdir -p` does. A single walk over a
 * private copy of the path cuts it at each "/", stats that prefix, and then either keeps it,
 * unlinks it, refuses it, or makes it. `UmaskScope` spans the whole walk, so every directory it
 * creates gets the same mode, and the umask is restored whichever way the function returns.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "support/fs_info.h"
#include "support/internal/bad_arg.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

namespace {

// Sets the umask to 0 while it lives when a mode is given, so directories
// get exactly that mode; the process's umask comes back on every path.
class UmaskScope {
 public:
  // `umask(0)` returns the previous mask, and it is kept only when clearing; otherwise the umask
  // is never touched.
  explicit UmaskScope(bool clear) noexcept : clear_(clear), saved_(clear ? umask(0) : 0) {}
  ~UmaskScope() {
    if (clear_) umask(saved_);
  }
  UmaskScope(const UmaskScope &) = delete;
  UmaskScope &operator=(const UmaskScope &) = delete;

 private:
  bool clear_;
  mode_t saved_;
};

bool IsDirectory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int VARKFSMkdirP(const char *szPath, const char **ppEnd, int replace, int uid, int gid,
                 int mode) noexcept {
  QUELB_LOG_NAME("fs_mkdir_p.c");
  if (!szPath) return QUELB_BAD_ARG("((void *)0) != szPath", -1);
  if (!*szPath) return QUELB_BAD_ARG("0 != *szPath", -1);
  quelb::UniqueMalloc<char> copy(strdup(szPath));
  if (!copy.get()) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
  char *const path = copy.get();

  const UmaskScope scope(mode != -1);
  // Only the permission, setuid, setgid and sticky bits of a given mode reach `mkdir`.
  const mode_t dirMode = mode == -1 ? 0777 : static_cast<mode_t>(mode) & 07777;
  const bool chownCreated = uid != -1 || gid != -1;
  const uid_t owner = uid == -1 ? geteuid() : static_cast<uid_t>(uid);
  const gid_t group = gid == -1 ? getegid() : static_cast<gid_t>(gid);

  // A leading "/" is skipped, so an absolute path's first component starts at index 1.
  size_t pos = path[0] == '/' ? 1 : 0;
  size_t end = pos;
  int result = 0;
  for (;; pos = end + 1) {
    end = pos;
    while (path[end] && path[end] != '/') ++end;
    if (end == pos && !path[end]) break;  // nothing after the last "/"
    // A component is the last one when nothing, or only a trailing "/", follows it. For "/a/b":
    // "a" ends at 2 with 'b' at 3, so it is not last; "b" ends at 4 on the NUL, so it is last.
    const bool last = !path[end] || !path[end + 1];
    const char saved = path[end];
    // The prefix up to this component is terminated in place so `stat` and `mkdir` see only that
    // prefix; it is restored below.
    path[end] = '\0';

    struct stat st;
    bool make = true;
    if (stat(path, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        make = false;
      } else if (replace) {
        unlink(path);
      } else {
        // A file as the final name reports `EEXIST`; a file earlier in the path reports `ENOTDIR`.
        errno = last ? EEXIST : ENOTDIR;
        result = QUELB_FAIL(last ? QUELB_ERR_NOT_DIR_PATH : QUELB_ERR_PATH_COMPONENT, -1);
      }
    }
    if (result == 0 && make) {
      if (mkdir(path, dirMode) == 0) {
        if (chownCreated) {
          // The directory stands whatever owner it ends up with.
          const int ignored = chown(path, owner, group);
          (void)ignored;
        }
      } else {
        const int err = errno;
        // An `EEXIST` from `mkdir` still counts as success when a directory now stands there.
        if (err != EEXIST || !IsDirectory(path)) {  // else made meanwhile by someone else
          result = QUELB_FAIL(QUELB_ERR_MKDIR, -1);
          errno = err;
        }
      }
    }
    path[end] = saved;
    if (result != 0 || last) break;
  }
  // `end` indexes the copy, which has the same layout as `szPath`, so this points at where the
  // walk stopped.
  if (ppEnd) *ppEnd = szPath + end;
  return result;
}
