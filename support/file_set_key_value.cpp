#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "support/file.h"
#include "support/internal/key_value_line.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

namespace {

constexpr const char kDefaultFormat[] = "%s=%s\n";
constexpr size_t kPathMax = 4096;

// "<path>.XXXXXX" in tmpl; false when it does not fit.
bool FormTempName(const char *path, char (&tmpl)[kPathMax]) {
  const int n = snprintf(tmpl, sizeof tmpl, "%s.XXXXXX", path);
  return n >= 0 && static_cast<size_t>(n) < sizeof tmpl;
}

// Like mkstemp, but the new file gets `mode` (less the umask and whatever
// default ACL the directory has), as an ordinary open() would give it.
int OpenTemp(char (&tmpl)[kPathMax], mode_t mode) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char *const suffix = tmpl + strlen(tmpl) - 6;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      bits = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
             (static_cast<uint64_t>(getpid()) << 40) ^
             (static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15ull);
    }
    for (int i = 0; i < 6; ++i) {
      suffix[i] = kChars[bits % 62];
      bits /= 62;
    }
    const int fd = open(tmpl, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Makes a finished rename durable. A directory that cannot be opened (no
// read permission) is left to the file system.
bool SyncDirectoryOf(const char *path) {
  char dir[kPathMax];
  const char *slash = strrchr(path, '/');
  if (!slash) {
    strcpy(dir, ".");
  } else if (slash == path) {
    strcpy(dir, "/");
  } else {
    const size_t len = static_cast<size_t>(slash - path);
    if (len >= sizeof dir) return true;
    memcpy(dir, path, len);
    dir[len] = '\0';
  }
  quelb::UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return true;
  return fsync(fd.get()) == 0 || errno == EINVAL;
}

// Where the new content goes: a temporary file beside the target, removed on
// every path unless it has been renamed over the target.
class TempFile {
 public:
  ~TempFile() {
    if (created_) {
      out_.reset();
      const int saved = errno;
      unlink(name_);
      errno = saved;
    }
  }

  // Creates "<path>.XXXXXX" with `mode`; records the failure.
  bool Create(const char *path, mode_t mode) {
    QUELB_LOG_NAME("file_set_key_value.c");
    if (!FormTempName(path, name_)) return QUELB_FAIL(QUELB_ERR_OPEN, false);
    quelb::UniqueFd fd(OpenTemp(name_, mode));
    if (!fd) return QUELB_FAIL(QUELB_ERR_OPEN, false);
    created_ = true;
    out_.reset(fdopen(fd.get(), "w"));
    if (!out_) return QUELB_FAIL(QUELB_ERR_OPEN, false);
    fd.release();
    return true;
  }

  FILE *out() const { return out_.get(); }

  // Writes the content to disk, with the owner, group and permission bits of
  // `target` when given (else as created), and renames the file over path.
  // Returns 1, or records the failure and returns -1.
  int Commit(const char *path, const struct stat *target) {
    QUELB_LOG_NAME("file_set_key_value.c");
    const int fd = fileno(out_.get());
    if (fflush(out_.get()) != 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
    if (target) {
      if (fchown(fd, target->st_uid, target->st_gid) != 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
      // After fchown, which clears the set-user-ID and set-group-ID bits.
      if (fchmod(fd, target->st_mode & 07777) != 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
    }
    if (fsync(fd) != 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
    if (out_.close() != 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
    if (rename(name_, path) != 0) return QUELB_FAIL(QUELB_ERR_RENAME, -1);
    created_ = false;
    if (!SyncDirectoryOf(path)) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
    return 1;
  }

 private:
  char name_[kPathMax] = {};
  bool created_ = false;
  quelb::UniqueFile out_;
};

// The target does not exist: its single line is written to a new file, which
// appears under path complete or not at all.
int CreateWithLine(const char *path, const char *key, const char *value, const char *fmt) {
  QUELB_LOG_NAME("file_set_key_value.c");
  TempFile temp;
  if (!temp.Create(path, 0666)) return -1;
  if (fprintf(temp.out(), fmt, key, value) < 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  return temp.Commit(path, nullptr);
}

}  // namespace

// Sets key to value in the key="value" file at path, writing the line with
// fmt (key and value as its two string arguments; null: "%s=%s\n"). The
// first line carrying the key is replaced in place, later ones are dropped,
// and a missing key is appended. The file is replaced by a rename, so it is
// either the old or the new file; a missing file is created.
int QUELBFileSetKeyValue(const char *path, const char *key, const char *value,
                         const char *fmt) noexcept {
  QUELB_LOG_NAME("file_set_key_value.c");
  if (!path || !key || !value) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  if (!fmt) fmt = kDefaultFormat;

  // Only a regular file is rewritten; anything else is never opened when it
  // can be seen beforehand, and never waited on when it appears meanwhile.
  struct stat st;
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  quelb::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return CreateWithLine(path, key, value, fmt);
    return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  }
  if (fstat(fd.get(), &st) != 0) return QUELB_FAIL(QUELB_ERR_STAT, -1);
  if (!S_ISREG(st.st_mode)) return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  const int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  quelb::UniqueFile in(fdopen(fd.get(), "r"));
  if (!in) return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  fd.release();

  TempFile temp;
  if (!temp.Create(path, 0600)) return -1;
  FILE *const out = temp.out();

  quelb::UniqueMalloc<char> line;
  size_t line_cap = 0;
  quelb::LineCopy copy;
  bool replaced = false;
  bool empty = true;
  bool ends_in_newline = true;
  ssize_t n;
  while ((n = getline(line.addr(), &line_cap, in.get())) >= 0) {
    empty = false;
    ends_in_newline = n > 0 && line.get()[n - 1] == '\n';
    if (!copy.Assign(line.get(), static_cast<size_t>(n) + 1))
      return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
    if (!quelb::LineCarriesKey(copy.get(), key, nullptr)) {
      if (fwrite(line.get(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
        return QUELB_FAIL(QUELB_ERR_WRITE, -1);
      continue;
    }
    if (replaced) continue;  // later occurrences are dropped
    replaced = true;
    // The key as the file writes it, up to the '=' that ends it. A line
    // without that '=' (a bare key, or one behind a leading '=') has no key
    // text of its own to keep.
    const char *key_text = key;
    char *eq = strchr(line.get(), '=');
    if (line.get()[0] != '=' && eq) {
      *eq = '\0';
      key_text = line.get();
    }
    if (fprintf(out, fmt, key_text, value) < 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  }
  if (ferror(in.get()) || !feof(in.get())) return QUELB_FAIL(QUELB_ERR_WRITE, -1);

  if (!replaced) {
    if (!empty && !ends_in_newline && fputc('\n', out) == EOF)
      return QUELB_FAIL(QUELB_ERR_WRITE, -1);
    if (fprintf(out, fmt, key, value) < 0) return QUELB_FAIL(QUELB_ERR_WRITE, -1);
  }
  return temp.Commit(path, &st);
}
