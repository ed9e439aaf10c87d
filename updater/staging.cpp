// Staging of the system archive and the package archives on the work volume.
#include "updater/staging.h"

#include <dirent.h>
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
#include "support/internal/temp_file.h"
#include "support/internal/unique.h"
#include "support/pipe.h"
#include "support/proc.h"
#include "updater/rollback.h"
#include "updater/settings.h"
#include "updater/status.h"

namespace {

constexpr char kArchive[] = "hda1.tgz";
// The package's other archives, staged beside the system archive.
struct PackageArchive {
  const char *source;
  const char *staged;
  bool directory;
};
constexpr PackageArchive kPackageArchives[] = {{"packages", kStagedPackages, true},
                                               {"indexdb.txz", kStagedIndexdb, false},
                                               {"varkhdpack_img.txz", kStagedHdpack, false}};
// In the package, where an archive put back from the work volume lies until
// it is whole (a directory: never listed among the package's patch files).
constexpr char kPutBackFolder[] = ".putback";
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

bool Move(const char *staged) {
  QUELB_LOG_NAME("updater.c");
  QUELB_LOG(LOG_ERR, "Move hda1.tgz to %s", kStagedTarGz);
  char cmd[2 * kPathBuffer];
  snprintf(cmd, sizeof cmd, "/bin/mv -f %s/%s %s", gUpdateDir, kArchive, staged);
  if (UPDTExecute(cmd) < 0) {
    QUELB_LOG(LOG_ERR, "UPDTExecute(%s) fail.", cmd);
    return false;
  }
  gArchiveMoved = 1;
  return true;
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

// Writes line as dir/name through a new file beside it, renamed over the
// old one only once complete and on disk.
bool ReplaceFile(const char *dir, const char *name, const char *line) {
  QUELB_LOG_NAME("updater.c");
  char path[kPathBuffer];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  quelb::TempFile temp;
  if (temp.Create(path, 0644) != 0) {
    QUELB_LOG(LOG_ERR, "Failed to open file %s", path);
    return false;
  }
  if (fputs(line, temp.out()) == EOF || temp.SetMode(0644) != 0 ||
      temp.Commit(path, kSourceName) != 0) {
    QUELB_LOG(LOG_ERR, "writing unequal bytes to file");
    return false;
  }
  return true;
}

// The checksum tool's line for name in the current directory, checked: it
// exited with 0 and its last line holds at least the checksum and the size.
bool ToolLine(const char *name, std::string *line) {
  QUELB_LOG_NAME("updater.c");
  FILE *fp = QUELBProcPopen("/usr/bin/cksum", "r", "-o", "3", name, nullptr);
  if (fp == nullptr) {
    QUELB_LOG(LOG_ERR, "cksum popen failed!");
    return false;
  }
  std::string last;
  {
    quelb::UniqueMalloc<char> buf;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(buf.addr(), &cap, fp)) >= 0) {
      last.assign(buf.get(), static_cast<size_t>(n));
      if (!last.empty() && last.back() == '\n') last.pop_back();
    }
  }
  const int status = QUELBProcPclose(fp);
  if (status != 0) {
    QUELB_LOG(LOG_ERR, "cksum of %s failed, wait status %d", name, status);
    return false;
  }
  char crc[32];
  char size[32];
  if (sscanf(last.c_str(), "%31s %31s", crc, size) != 2) {
    QUELB_LOG(LOG_ERR, "cksum of %s gave no checksum and size: [%s]", name, last.c_str());
    return false;
  }
  *line = last;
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

  if (QUELBFileIsRegular(archive) != 1) {
    QUELB_LOG(LOG_ERR, "%s not exists!", archive);
    return false;
  }
  std::string text;
  if (!ToolLine(base, &text)) return false;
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
  if (!ReplaceFile(dir, kChecksumFile, line)) return false;

  returned = true;
  if (fchdir(start.get()) != 0) {
    QUELB_LOG(LOG_ERR, "Failed to chdir back to %s [%m]", gUpdateDir);
    return false;
  }
  QUELB_LOG(LOG_ERR, "checksum of %s is written", archive);
  return true;
}

// Calls visit(crc, size, path) for each line of the package's checksum file
// until it returns false: true when the file was read to its end.
template <typename F>
bool EachListed(F visit) {
  char path[kPathBuffer];
  snprintf(path, sizeof path, "%s/%s", gUpdateDir, kChecksumFile);
  quelb::UniqueFile list(fopen(path, "re"));
  if (!list) return false;
  char line[1024];
  while (fgets(line, sizeof line, list.get()) != nullptr) {
    char c[32];
    char n[32];
    char listed[kPathBuffer];
    if (sscanf(line, "%31s %31s %4095s", c, n, listed) == 3 && !visit(c, n, listed)) return false;
  }
  return !ferror(list.get());
}

// The checksum and size that the package's checksum file lists for name (a
// path relative to the package): true with both when it has a line for it.
bool ListedSum(const char *name, std::string *crc, std::string *size) {
  bool found = false;
  EachListed([&](const char *c, const char *n, const char *listed) {
    if (strcmp(listed, name) != 0) return true;
    *crc = c;
    *size = n;
    found = true;
    return false;
  });
  return found;
}

// True when dir holds every file that the package's checksum file lists
// under name ("<name>/..."): a copy of the package's directory name that a
// copy cut short left without some of them is no whole copy.
bool HoldsEveryListedFile(const char *dir, const char *name) {
  const size_t nameLen = strlen(name);
  return EachListed([&](const char *, const char *, const char *listed) {
    if (strncmp(listed, name, nameLen) != 0 || listed[nameLen] != '/') return true;
    char file[kPathBuffer];
    const int n = snprintf(file, sizeof file, "%s%s", dir, listed + nameLen);
    struct stat st;
    return n >= 0 && static_cast<size_t>(n) < sizeof file && lstat(file, &st) == 0;
  });
}

// A run of this package that did not end may have moved its system archive
// onto the work volume already, before the archive's checksum file was
// written there: the package then lacks "hda1.tgz", and staging nothing
// would leave the volume's archive without (or with another) checksum file.
// When the volume's "VarkUpgrade.tar.gz" is this package's archive, it goes
// back into the package and is staged again as in any run.
void TakeBackMovedArchive(const char *source) {
  QUELB_LOG_NAME("updater.c");
  char staged[kPathBuffer];
  snprintf(staged, sizeof staged, "%s/%s", gWorkVolume, kStagedTarGz);
  if (!UPDTIsPackageFile(staged, kArchive)) return;
  if (UPDTPutBack(staged, kArchive) != 0) return;
  QUELB_LOG(LOG_ERR,
            "%s is this package's archive, moved there by a run that did not end: "
            "moved back to %s",
            staged, source);
}

// The put-back folder of the package, and name in it and in the package:
// false when a path does not fit.
bool PutBackPaths(const char *name, char (&folder)[kPathBuffer], char (&kept)[kPathBuffer],
                  char (&target)[kPathBuffer]) {
  const int a = snprintf(folder, sizeof folder, "%s/%s", gUpdateDir, kPutBackFolder);
  const int b = snprintf(kept, sizeof kept, "%s/%s", folder, name);
  const int c = snprintf(target, sizeof target, "%s/%s", gUpdateDir, name);
  for (const int n : {a, b, c}) {
    if (n < 0 || static_cast<size_t>(n) >= kPathBuffer) return false;
  }
  return true;
}

// Writes out everything of the file system that holds path; false when the
// file system reports an error.
bool SyncFileSystemOf(const char *path) {
  quelb::UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && syncfs(fd.get()) == 0;
}

// Removes path, a file or a directory tree: true when it is gone.
bool RemoveTree(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT;
  return QUELBProcExec("/bin/rm", "-rf", path, nullptr, nullptr) == 0;
}

// Moves the package's other archives beside the staged one; failures are
// only logged.
void MovePackageArchives() {
  QUELB_LOG_NAME("updater.c");
  for (const PackageArchive &a : kPackageArchives) {
    char source[kPathBuffer];
    char staged[kPathBuffer];
    char cmd[2 * kPathBuffer + 16];
    snprintf(source, sizeof source, "%s/%s", gUpdateDir, a.source);
    snprintf(staged, sizeof staged, "%s/%s", gWorkVolume, a.staged);
    if (access(source, F_OK) != 0) continue;
    // mv puts a directory into an existing one of the target's name: an
    // earlier run's packages go first.
    if (a.directory && access(staged, F_OK) == 0 &&
        QUELBProcExec("/bin/rm", "-rf", staged, nullptr, nullptr) != 0) {
      QUELB_LOG(LOG_ERR, "remove %s fail", staged);
    }
    snprintf(cmd, sizeof cmd, "/bin/mv -f %s %s", source, staged);
    if (UPDTExecute(cmd) < 0) {
      QUELB_LOG(LOG_ERR, "mv %s to %s/%s fail.", a.source, gWorkVolume, a.staged);
    }
  }
}

}  // namespace

int UPDTIsPackageFile(const char *staged, const char *name) noexcept {
  if (staged == nullptr || name == nullptr || QUELBFileIsRegular(staged) != 1) return 0;
  std::string crc;
  std::string size;
  if (!ListedSum(name, &crc, &size)) return 0;
  std::string line;
  char c[32];
  char n[32];
  if (!ToolLine(staged, &line) || sscanf(line.c_str(), "%31s %31s", c, n) != 2) return 0;
  return crc == c && size == n ? 1 : 0;
}

int UPDTIsPackageDir(const char *staged, const char *name) noexcept {
  if (staged == nullptr || name == nullptr) return 0;
  DIR *dir = opendir(staged);
  if (dir == nullptr) return 0;
  quelb::ScopeGuard close([dir] { closedir(dir); });
  int files = 0;
  while (struct dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char path[kPathBuffer];
    char listed[kPathBuffer];
    int n = snprintf(path, sizeof path, "%s/%s", staged, e->d_name);
    int m = snprintf(listed, sizeof listed, "%s/%s", name, e->d_name);
    if (n < 0 || m < 0 || static_cast<size_t>(n) >= sizeof path ||
        static_cast<size_t>(m) >= sizeof listed) {
      return 0;
    }
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    const int same =
        S_ISDIR(st.st_mode) ? UPDTIsPackageDir(path, listed) : UPDTIsPackageFile(path, listed);
    if (!same) return 0;
    ++files;
  }
  return files > 0 ? 1 : 0;
}

int UPDTFinishPutBack(const char *name) noexcept {
  QUELB_LOG_NAME("updater.c");
  char folder[kPathBuffer];
  char kept[kPathBuffer];
  char target[kPathBuffer];
  if (name == nullptr || !PutBackPaths(name, folder, kept, target)) return 0;
  struct stat st;
  if (lstat(kept, &st) != 0) {
    rmdir(folder);
    return 0;
  }
  const bool whole = S_ISDIR(st.st_mode)
                         ? UPDTIsPackageDir(kept, name) == 1 && HoldsEveryListedFile(kept, name)
                         : UPDTIsPackageFile(kept, name) == 1;
  if (access(target, F_OK) != 0 && whole) {
    if (!SyncFileSystemOf(folder)) QUELB_LOG(LOG_ERR, "failed to sync %s [%m]", folder);
    if (rename(kept, target) != 0) {
      QUELB_LOG(LOG_ERR, "fail to rename %s to %s [%m]; kept there", kept, target);
      return 0;
    }
    SyncFileSystemOf(gUpdateDir);
    rmdir(folder);
    QUELB_LOG(LOG_ERR, "%s was left whole by a run that did not end: put back as %s", kept, target);
    return 1;
  }
  // A copy cut short, or one that the package no longer needs.
  if (RemoveTree(kept)) {
    QUELB_LOG(LOG_ERR, "%s was left by a run that did not end: removed", kept);
  } else {
    QUELB_LOG(LOG_ERR, "remove %s fail", kept);
  }
  rmdir(folder);
  return 0;
}

void UPDTFinishPutBacks() noexcept {
  UPDTFinishPutBack(kArchive);
  for (const PackageArchive &a : kPackageArchives) UPDTFinishPutBack(a.source);
}

int UPDTPutBack(const char *staged, const char *name) noexcept {
  QUELB_LOG_NAME("updater.c");
  char folder[kPathBuffer];
  char kept[kPathBuffer];
  char target[kPathBuffer];
  if (staged == nullptr || name == nullptr || !PutBackPaths(name, folder, kept, target)) return -1;
  // The folder of an earlier put-back is used again, without what it held
  // of name (the caller has let UPDTFinishPutBack keep a whole one).
  bool ready = mkdir(folder, 0700) == 0;
  struct stat st;
  if (!ready && errno == EEXIST && lstat(folder, &st) == 0 && S_ISDIR(st.st_mode)) {
    ready = RemoveTree(kept);
  }
  if (!ready) {
    QUELB_LOG(LOG_ERR, "fail to make %s [%m]", folder);
    QUELB_LOG(LOG_ERR, "fail to move %s back to %s; kept as the package's only copy", staged,
              target);
    return -1;
  }
  // Across file systems mv copies: the copy grows under a name of the
  // folder's, never as the package's own name.
  if (QUELBProcExec("/bin/mv", "-f", staged, kept, nullptr) != 0) {
    QUELB_LOG(LOG_ERR, "fail to move %s back to %s; kept as the package's only copy", staged,
              target);
    // What mv left there: a copy cut short goes, a whole one whose source
    // is gone takes its place in the package.
    UPDTFinishPutBack(name);
    return -1;
  }
  // Its content on disk before the package's name appears.
  if (!SyncFileSystemOf(folder)) QUELB_LOG(LOG_ERR, "failed to sync %s [%m]", folder);
  if (rename(kept, target) != 0) {
    QUELB_LOG(LOG_ERR, "fail to rename %s to %s [%m]; kept there", kept, target);
    return -1;
  }
  SyncFileSystemOf(gUpdateDir);
  rmdir(folder);
  return 0;
}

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
  char source[kPathBuffer];
  snprintf(source, sizeof source, "%s/%s", gUpdateDir, kArchive);
  if (access(source, F_OK) != 0) TakeBackMovedArchive(source);
  if (access(source, F_OK) == 0) {
    char staged[kPathBuffer];
    bool ok;
    if (alwaysUnpack || ChooseUnpack(*patch)) {
      snprintf(staged, sizeof staged, "%s/%s", gWorkVolume, kStagedTar);
      ok = Unpack(source, staged, patch->extractSize);
    } else {
      snprintf(staged, sizeof staged, "%s/%s", gWorkVolume, kStagedTarGz);
      ok = Move(staged);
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
  MovePackageArchives();
  return 0;
}
