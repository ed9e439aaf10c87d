// Status files (progress and message), the update log, shell commands and
// unmounting.
#include "updater/status.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "support/error.h"
#include "support/file.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/internal/write.h"
#include "support/proc.h"
#include "updater/settings.h"

namespace {

// Lock attempts after the first busy one, and the pause before each.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

// Makes path appear already holding text: the file is written without a
// name in path's directory and then linked as path, so that no reader ever
// finds it empty. Nothing happens when the directory takes no unnamed file,
// or when path exists by then (the link never replaces or follows anything).
void CreateHolding(const char *path, const char *text) {
  char dir[4096] = ".";
  if (const char *slash = strrchr(path, '/')) {
    const size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= sizeof dir) return;
    memcpy(dir, path, len);
    dir[len] = '\0';
  }
  quelb::UniqueFd fd(open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd || !quelb::WriteAllAt(fd.get(), text, strlen(text), 0)) return;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
  linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

}  // namespace

int UPDTWriteLockedFile(const char *path, const char *text, int wait) noexcept {
  if (!path || !text) return -1;

  // Read-write without truncation; a missing file is created. Neither open
  // follows a symbolic link, and neither truncates: an existing file that
  // cannot be opened for reading keeps its content too. Neither waits: a
  // FIFO put at the path fails the open instead of blocking the update
  // until some process reads it (on a regular file O_NONBLOCK changes
  // nothing).
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  quelb::UniqueFd fd(open(path, O_RDWR | kFlags));
  if (!fd && errno == ENOENT) {
    // A new file appears with its first text in it: a reader polling the
    // path never sees it empty. The text is written again below, under the
    // lock, as to any file.
    CreateHolding(path, text);
    fd.reset(open(path, O_RDWR | kFlags));
  }
  if (!fd) fd.reset(open(path, O_WRONLY | O_CREAT | kFlags, 0666));
  if (!fd) return -1;

  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (!wait) return -2;
    bool locked = false;
    for (int i = 0; i < kLockRetries && !locked; ++i) {
      usleep(kLockRetryPauseUs);
      locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) return -2;
  }

  bool written = quelb::WriteAllAt(fd.get(), text, strlen(text), 0);
  flock(fd.get(), LOCK_UN);
  if (fd.close() != 0) written = false;
  return written ? 0 : -3;
}

int UPDTSetProgress(char letter, int percent) noexcept {
  char record[24];
  snprintf(record, sizeof record, "%c:%d:      ", letter, std::min(percent, 100));
  return UPDTWriteLockedFile(kProgressFile, record, 1);
}

int UPDTSetMessage(const char *key, const char *value) noexcept {
  if (!key || !value) return -1;
  char text[1024];
  snprintf(text, sizeof text, "%s=\"%s\"", key, value);
  return UPDTWriteLockedFile(kMessageFile, text, 1);
}

int UPDTWriteMessageText(const char *text) noexcept {
  QUELB_LOG_NAME("updater_util.c");
  // The rewrite reads the file it finds at the path and renames its new
  // content over the path: through a symbolic link it would copy the link's
  // target into the message file. Only a regular file (or none) is taken.
  struct stat st;
  if (lstat(kMessageFile, &st) == 0 && !S_ISREG(st.st_mode)) return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  return QUELBFileSetKeyValue(kMessageFile, "extramsg", text, "%s=\"%s\"\n");
}

void UPDTLogWrite(const char *text) noexcept {
  if (!text) return;

  // An unknown local time leaves the stamp empty: the line starts with the tab.
  char stamp[64] = {0};
  tzset();
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);

  size_t size = strlen(stamp) + 1 + strlen(text) + 1;
  quelb::UniqueMalloc<char> line(static_cast<char *>(malloc(size)));
  if (!line.get()) return;
  snprintf(line.get(), size, "%s\t%s", stamp, text);
  QUELBErrorLogSet(kUpdateLogFile, line.get());
}

bool UPDTFormatText(char *buf, size_t size, const char *fmt, ...) noexcept {
  QUELB_LOG_NAME("updater.c");
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    QUELB_LOG(LOG_ERR, "path or command too long: %.64s...", buf);
    return false;
  }
  return true;
}

int UPDTExecute(const char *cmd) noexcept {
  QUELB_LOG_NAME("updater_util.c");
  if (!cmd) return -1;

  int status = system(cmd);
  if (status == -1) {
    QUELB_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd,
              status);
    return -1;
  }
  // A shell that did not exit (killed by a signal) has not run the command
  // to its end: a failure, logged with the raw wait status.
  if (!WIFEXITED(status)) {
    QUELB_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd,
              status);
    return -1;
  }
  int code = WEXITSTATUS(status);
  if (code != 0) {
    QUELB_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd,
              code);
    return -1;
  }
  return 0;
}

int UPDTShellStatus(const char *cmd) noexcept {
  const int status = system(cmd);
  if (status == -1) return 255;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int UPDTExecuteProgram(const char *cmd, const char *path, const char *arg1, const char *arg2,
                       const char *arg3, const char *arg4) noexcept {
  QUELB_LOG_NAME("updater_util.c");
  if (!cmd || !path) return -1;
  int code = QUELBProcExecl(path, kProgramFlags, arg1, arg2, arg3, arg4, nullptr);
  if (code != 0) {
    // The command line it stands for failed: support tooling reads the line
    // UPDTExecute logs, whatever ran the command.
    QUELB_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, cmd,
              code);
    return -1;
  }
  return 0;
}

int UPDTUnmount(const char *mountPoint) noexcept {
  if (!mountPoint) return 255;
  char cmd[1024];
  snprintf(cmd, sizeof cmd, gInstaller ? "/bin/umount -f %s" : "/bin/umount -R %s", mountPoint);
  int status = system(cmd);
  // No shell, or a umount that was killed, has not unmounted anything.
  if (status == -1 || !WIFEXITED(status)) return 255;
  return WEXITSTATUS(status);
}
