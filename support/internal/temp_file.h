// Atomic rewrites: the new content goes into a temporary file beside its
// target, which is renamed over the target once it is complete on disk.
// Readers see the old file until the rename and the whole new one after it.
//
//   quelb::TempFile temp;
//   if (int code = temp.Create(path, 0600)) return QUELB_FAIL(code, -1);
//   ... write to temp.out() ...
//   if (int code = temp.SetMode(0644)) return QUELB_FAIL(code, -1);
//   if (int code = temp.Commit(path, kSourceName)) return QUELB_FAIL(code, -1);
//
// The functions return 0 or the error code for the caller to record under
// its own log name. The temporary file is removed on every path that does
// not reach the rename.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "support/internal/unique.h"

namespace quelb {

// Creates a new file at tmpl, a path whose last six characters are
// "XXXXXX": they are replaced by letters and digits drawn at random until the
// name is one that did not exist (as mkstemp does), which nobody can know in
// advance. The file is opened with `flags` (O_WRONLY or O_RDWR, plus O_APPEND
// and the like) and gets `mode` less the umask and whatever default ACL the
// directory has, as an ordinary open() would give it. The descriptor, or -1
// with errno (tmpl then holds the last name tried).
int OpenFreshName(char *tmpl, int flags, mode_t mode) noexcept;

// Syncs the directory that holds path, making a finished rename into it
// durable. A directory that cannot be opened (no read permission) is left to
// the file system (true). False when the sync fails.
bool SyncDirectoryOf(const char *path) noexcept;

class TempFile {
 public:
  // Room for "<path>.XXXXXX" with its NUL.
  static constexpr size_t kNameMax = 4096;

  TempFile() noexcept = default;
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile();

  // Creates "<path>.XXXXXX" with `mode` (less the umask and whatever default
  // ACL the directory has) and opens a stream on it. QUELB_ERR_OPEN when the
  // name does not fit or the file cannot be made.
  int Create(const char *path, mode_t mode) noexcept;

  FILE *out() const noexcept { return out_.get(); }

  // The owner, group and permission bits (set-ID and sticky included) of
  // `target`; QUELB_ERR_WRITE on failure.
  int CopyOwnerAndMode(const struct stat &target) noexcept;
  // Exactly `mode`; QUELB_ERR_WRITE on failure.
  int SetMode(mode_t mode) noexcept;

  // Flushes and syncs the content, closes the file, renames it over path and
  // syncs the directory. QUELB_ERR_WRITE when the content cannot be written,
  // QUELB_ERR_RENAME when the rename fails (the target is untouched either
  // way). Once the rename is done the new file is in place and the result is
  // 0: a directory that cannot be synced then is logged under logName (the
  // caller's log name), not reported as a failure of the rewrite.
  int Commit(const char *path, const char *logName) noexcept;

 private:
  char name_[kNameMax] = {};
  bool created_ = false;
  UniqueFile out_;
};

}  // namespace quelb
