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
#include <string_view>

#include "support/error.h"
#include "support/file.h"
#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/internal/write.h"
#include "support/proc.h"
#include "updater/settings.h"

namespace {

// Lock attempts after the first busy one, and the pause before each.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

// The status files are root's, readable by the web interface.
constexpr mode_t kStatusFileMode = 0644;

// The status file at path, open for reading and writing by its name: root's
// own file as it stands, else a new one of root's that appears at the name
// with text already in it, so that no reader ever finds it empty. Whatever
// else stands at path (a file of another account, a link, a FIFO, a second
// name of a file, a directory of another account, which is moved aside when
// it holds something) is cleared and never opened for writing, followed, or
// taken with its owner, mode, content or lock.
quelb::UniqueFd OpenStatusFile(const char *path, const char *text) {
  return quelb::OpenOrMakeRootFile(path, O_RDWR, kStatusFileMode, text);
}

}  // namespace

int UPDTWriteLockedFile(const char *path, const char *text, int wait) noexcept {
  if (!path || !text) return -1;

  // Opening never follows a link, never truncates and never waits (on a
  // FIFO); the text is written below, under the lock, whether or not the
  // file was made with it.
  quelb::UniqueFd fd = OpenStatusFile(path, text);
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
  constexpr char kKey[] = "extramsg";
  constexpr char kFormat[] = "%s=\"%s\"\n";
  if (!text) return QUELB_FAIL(QUELB_ERR_BAD_ARG, -1);
  {
    // Root's own message file keeps its other lines, owner and mode. In the
    // sticky /tmp no other account can take the name from root's file
    // before the rewrite opens it.
    quelb::UniqueFd own = quelb::OpenRootFile(kMessageFile, O_RDONLY);
    if (own) return QUELBFileSetKeyValue(kMessageFile, kKey, text, kFormat);
    if (errno != ENOENT) return QUELB_FAIL(QUELB_ERR_OPEN, -1);
  }
  // None there, or what another account put there, which is gone by now:
  // a new file of root's holds the one line, whatever stands at the name
  // meanwhile.
  char *formed = nullptr;
  const int n = asprintf(&formed, kFormat, kKey, text);
  if (n < 0) return QUELB_FAIL(QUELB_ERR_OUT_OF_MEMORY, -1);
  quelb::UniqueMalloc<char> line(formed);
  const std::string_view content(line.get(), static_cast<size_t>(n));
  if (const int code = quelb::WriteFresh(kMessageFile, content, kStatusFileMode, kSourceName))
    return QUELB_FAIL(code, -1);
  return 1;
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

int UPDTIsPathShellSafe(const char *text) noexcept {
  if (text == nullptr) return 0;
  for (const char *p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Blanks and control characters end a word; quotes, the backslash and
    // these characters start an expansion, a redirection, a pattern, a
    // second command or a comment. Everything else, bytes of UTF-8 names
    // included, is read as part of the word.
    if (c <= ' ' || c == 0x7F || strchr("'\"\\$`;&|<>()*?[]{}!#", c) != nullptr) return 0;
  }
  return 1;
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
  if (!cmd || !path) return -1;
  int code = QUELBProcExecl(path, kProgramFlags, arg1, arg2, arg3, arg4, nullptr);
  if (code != 0) {
    UPDTLogCommandFailure(cmd, code);
    return -1;
  }
  return 0;
}

void UPDTLogCommandFailure(const char *cmd, int code) noexcept {
  QUELB_LOG_NAME("updater_util.c");
  QUELB_LOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
            cmd ? cmd : "", code);
}

int UPDTSyncFileSystem(const char *dir) noexcept {
  if (dir == nullptr) {
    errno = EINVAL;
    return -1;
  }
  quelb::UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && syncfs(fd.get()) == 0 ? 0 : -1;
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
