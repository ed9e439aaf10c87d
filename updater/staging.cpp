// Staging of the system archive and the package archives on the work volume.
#include "updater/staging.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/checksum.h"
#include "support/file.h"
#include "support/internal/sigchld.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/internal/write.h"
#include "support/pipe.h"
#include "support/proc.h"
#include "updater/package_files.h"
#include "updater/package_files_tree.h"
#include "updater/settings.h"
#include "updater/status.h"

namespace {

// The staged archive's checksum file beside it.
constexpr char kChecksumFile[] = "checksum.vark";
constexpr int64_t kMarginKiB = 10240;
constexpr size_t kPathBuffer = 4096;
constexpr int kPollMs = 1000;

// a + b, saturated at the int64 range.
int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// The four sizes added up. A negative size is no size and must not offset
// the others: the need is then that size, which no volume has room for.
int64_t NeedKiB(const PatchVersion &p) {
  const int64_t sizes[] = {p.extractSize, p.packageExtractSize, p.indexdbExtractSize,
                           p.varkhdpackImgExtractSize};
  int64_t need = 0;
  for (const int64_t size : sizes) {
    if (size < 0) return size;
    need = SaturatedAdd(need, size);
  }
  return need;
}

// Whether to unpack rather than move, by the work volume's free space.
bool ChooseUnpack(const PatchVersion &patch) {
  QUELB_LOG_NAME("updater.c");
  const int64_t need = NeedKiB(patch);
  if (need <= 0) {
    QUELB_LOG(LOG_ERR, "Bad parameters %lld", static_cast<long long>(need));
    return false;
  }
  struct statfs sf;
  if (statfs(gWorkVolume, &sf) != 0) {
    QUELB_LOG(LOG_ERR, "Failed to statfs %s [%m]", gWorkVolume);
    return false;
  }
  uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<uint64_t>(sf.f_bsize), static_cast<uint64_t>(sf.f_bavail),
                             &bytes)) {
    bytes = UINT64_MAX;
  }
  const uint64_t freeKiB = bytes / 1024;
  if (UPDTStagingHasRoom(&patch, freeKiB)) return true;
  QUELB_LOG(LOG_ERR, "Require %llu KB > free space %llu KB",
            static_cast<unsigned long long>(need) + kMarginKiB,
            static_cast<unsigned long long>(freeKiB));
  return false;
}

// Waits up to one second for the child behind pidfd to end (without a pidfd,
// the whole second).
void WaitUpToASecond(int pidfd) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + kPollMs;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
    if (left <= 0) return;
    struct pollfd p = {pidfd, POLLIN, 0};
    const int r = poll(pidfd >= 0 ? &p : nullptr, pidfd >= 0 ? 1 : 0, static_cast<int>(left));
    if (r > 0) return;
    if (r < 0 && errno != EINTR) {
      // No way to wait on the child: pause for the rest of the second.
      struct timespec rest = {static_cast<time_t>(left / 1000),
                              static_cast<long>(left % 1000) * 1000000L};
      while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
      }
      return;
    }
  }
}

// Unpacks source into target in a child process while the parent writes one
// progress record a second; true when xz ended with status 0.
bool Unpack(const char *source, const char *target, int64_t extractKiB) {
  QUELB_LOG_NAME("updater.c");
  QUELB_LOG(LOG_ERR, "Decompress hda1.tgz to VarkUpgrade.tar");
  char cmd[2 * kPathBuffer + 32];
  snprintf(cmd, sizeof cmd, "/usr/bin/xz -cd %s > %s", source, target);
  // Built before the fork: the child only opens, duplicates and executes.
  char *const argv[] = {const_cast<char *>("/usr/bin/xz"), const_cast<char *>("-cd"),
                        const_cast<char *>("--"), const_cast<char *>(source), nullptr};

  // A child that the kernel reaps on its own would leave no status to judge.
  const quelb::SigchldSaved sigchld = quelb::SigchldMakeWaitable();
  quelb::ScopeGuard restore([&sigchld] { quelb::SigchldRestore(sigchld); });

  const pid_t pid = QUELBProcForkCloseIO();
  if (pid < 0) {
    QUELB_LOG(LOG_ERR, "QUELBProcFork fail" QUELB_ERR_FMT, QUELB_ERR_ARGS);
    return false;
  }
  if (pid == 0) {
    const int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(1);
    if (fd != STDOUT_FILENO) close(fd);
    execv(argv[0], argv);
    _exit(127);
  }

  quelb::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  int64_t size = 0;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      QUELB_LOG(LOG_ERR, "failed to wait for the unpacking of %s [%m]", source);
      // Stopped through its pidfd, which never reaches another process that
      // took the pid over; without one only a child that may still be ours.
      if (pidfd) {
        syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
      } else if (err != ECHILD) {
        kill(pid, SIGKILL);
      }
      return false;
    }
    struct stat st;
    if (stat(target, &st) == 0) {
      size = st.st_size;
    } else if (errno != ENOENT) {
      QUELB_LOG(LOG_ERR, "failed to stat %s, err=%m", target);
    }
    UPDTSetProgress('C', UPDTStagingPercent(size, extractKiB));
    WaitUpToASecond(pidfd.get());
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (WIFSIGNALED(status)) {
      QUELB_LOG(LOG_ERR, "unpacking of %s killed by signal %d", source, WTERMSIG(status));
    } else {
      QUELB_LOG(LOG_ERR, "unpacking of %s ended with status %d", source, WEXITSTATUS(status));
    }
    QUELB_LOG(LOG_ERR, "UPDTExecute(%s) fail.", cmd);
    return false;
  }
  return true;
}

// Writes line as name of the volume that volume holds open (shown as dir):
// the new file is written in the volume's work folder, which the next run
// clears, synced, renamed over the old one only once complete and on disk,
// and the volume synced. A kill leaves no part of it beside the old one.
bool ReplaceFile(int volume, const char *dir, const char *name, const char *line) {
  QUELB_LOG_NAME("updater.c");
  char path[kPathBuffer];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  quelb::UniqueFd folder = package_files_tree::WorkFolder(volume, dir, kVolumeWorkFolder, true);
  quelb::ScopeGuard putAway([&] {
    if (!folder) return;
    const int saved = errno;
    package_files_tree::RemoveTreeAt(folder.get(), name);
    unlinkat(volume, kVolumeWorkFolder, AT_REMOVEDIR);
    errno = saved;
  });
  quelb::UniqueFd fd;
  if (folder && package_files_tree::RemoveTreeAt(folder.get(), name)) {
    fd.reset(
        openat(folder.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  }
  if (!fd) {
    QUELB_LOG(LOG_ERR, "Failed to open file %s", path);
    return false;
  }
  if (!quelb::WriteAll(fd.get(), line, strlen(line)) || fchmod(fd.get(), 0644) != 0 ||
      fsync(fd.get()) != 0 || fd.close() != 0 || renameat(folder.get(), name, volume, name) != 0) {
    QUELB_LOG(LOG_ERR, "writing unequal bytes to file");
    return false;
  }
  if (fsync(volume) != 0) {
    QUELB_LOG(LOG_ERR, "failed to sync %s [%m]", dir);
    return false;
  }
  return true;
}

// Writes the file at path and the directory dir that holds it out to disk.
bool SyncToDisk(const char *path, const char *dir) {
  QUELB_LOG_NAME("updater.c");
  quelb::UniqueFd file(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  quelb::UniqueFd folder(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!file || !folder || fsync(file.get()) != 0 || fsync(folder.get()) != 0) {
    QUELB_LOG(LOG_ERR, "failed to sync %s [%m]", path);
    return false;
  }
  return true;
}

// Writes the staged archive's checksum line into "checksum.vark" beside it.
bool WriteChecksumLine(const char *archive) {
  QUELB_LOG_NAME("updater.c");
  quelb::UniqueFd start(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!start) {
    QUELB_LOG(LOG_ERR, "Failed to getcwd [%m]");
    return false;
  }
  char dirCopy[256];
  char baseCopy[256];
  if (strlen(archive) >= sizeof dirCopy) {
    QUELB_LOG(LOG_ERR, "Failed to strdup [%m]");
    return false;
  }
  snprintf(dirCopy, sizeof dirCopy, "%s", archive);
  snprintf(baseCopy, sizeof baseCopy, "%s", archive);
  const char *dir = dirname(dirCopy);
  const char *base = basename(baseCopy);

  // cksum prints the name it was given: run it beside the archive.
  if (chdir(dir) != 0) {
    QUELB_LOG(LOG_ERR, "Failed to chdir [%m]");
    return false;
  }
  bool returned = false;
  quelb::ScopeGuard back([&] {
    if (!returned && fchdir(start.get()) != 0) QUELB_LOG(LOG_ERR, "Failed to chdir back [%m]");
  });
  quelb::UniqueFd volume(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!volume) {
    QUELB_LOG(LOG_ERR, "Failed to chdir [%m]");
    return false;
  }

  if (QUELBFileIsRegular(archive) != 1) {
    QUELB_LOG(LOG_ERR, "%s not exists!", archive);
    return false;
  }
  // The archive is on disk before a checksum file describes it.
  if (!SyncToDisk(archive, dir)) return false;
  std::string text;
  if (UPDTCksumLine(base, &text) != 0) return false;
  long position = -1;
  long sum = 0;
  long size = 0;
  if (VARKChecksumSample(archive, &position, &sum, &size) != 0) {
    QUELB_LOG(LOG_ERR, "Failed to calculate checksum of %s", archive);
    return false;
  }
  char line[256];
  const int n = snprintf(line, sizeof line, "%s %ld %ld\n", text.c_str(), size + position, sum);
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
    QUELB_LOG(LOG_ERR, "writing unequal bytes to file");
    return false;
  }
  if (!ReplaceFile(volume.get(), dir, kChecksumFile, line)) return false;

  returned = true;
  if (fchdir(start.get()) != 0) {
    QUELB_LOG(LOG_ERR, "Failed to chdir back to %s [%m]", gUpdateDir);
    return false;
  }
  QUELB_LOG(LOG_ERR, "checksum of %s is written", archive);
  return true;
}

}  // namespace

int UPDTStagingHasRoom(const PatchVersion *patch, uint64_t freeKiB) noexcept {
  const int64_t need = NeedKiB(*patch);
  if (need <= 0 || need == INT64_MAX) return 0;
  return freeKiB >= static_cast<uint64_t>(need) + kMarginKiB ? 1 : 0;
}

int UPDTStagingPercent(int64_t bytes, int64_t extractKiB) noexcept {
  if (extractKiB <= 0 || bytes <= 0) return 0;
  const int64_t percent = (bytes / 1024) * 100 / extractKiB;
  if (percent >= 100) return 70;
  // The record is 70 % of the share, truncated as the user interface has
  // always seen it.
  return static_cast<int>(static_cast<double>(percent) * 0.7);
}

int UPDTStageSystemArchive(const PatchVersion *patch, int alwaysUnpack) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (UPDTCheckPackagesWhole() != 0) {
    UPDTRemoveStagedFiles();
    return -1;
  }
  // The package's archive that a run which did not end moved, and that
  // cannot go back, is staged where it stands, as after a move.
  const bool standing = UPDTPrepareStaging() == 1;
  char source[kPathBuffer];
  snprintf(source, sizeof source, "%s/%s", gUpdateDir, kPackageArchive);
  if (standing || access(source, F_OK) == 0) {
    char staged[kPathBuffer];
    bool ok;
    if (standing) {
      snprintf(staged, sizeof staged, "%s/%s", gWorkVolume, kStagedTarGz);
      ok = true;
    } else if (alwaysUnpack || ChooseUnpack(*patch)) {
      snprintf(staged, sizeof staged, "%s/%s", gWorkVolume, kStagedTar);
      ok = Unpack(source, staged, patch->extractSize);
    } else {
      snprintf(staged, sizeof staged, "%s/%s", gWorkVolume, kStagedTarGz);
      ok = UPDTMoveSystemArchive() == 0;
    }
    if (ok && !WriteChecksumLine(staged)) {
      QUELB_LOG(LOG_ERR, "Failed to write checksum of %s under %s", staged, gWorkVolume);
      ok = false;
    }
    if (!ok) {
      UPDTRemoveStagedFiles();
      return -1;
    }
  }
  UPDTSetProgress('C', 70);
  UPDTMovePackageArchives();
  return 0;
}
