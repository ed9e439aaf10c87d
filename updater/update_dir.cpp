// Entering the package's directory.
#include "updater/update_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"

namespace {

constexpr int kErrEnter = 3;

// Whether the directory entered may stay entered under the rule of fixedName (see
// UPDTEnterPackageDir): the rule holds when it is the directory that stands at that name (the
// name itself, never what a link there leads to) and the name lies in a sticky directory that
// others may write into.
bool KeepsFixedNameRule(const char *fixedName) {
  struct stat entered;
  if (stat(".", &entered) != 0) return false;
  struct stat named;
  if (lstat(fixedName, &named) != 0 || named.st_dev != entered.st_dev ||
      named.st_ino != entered.st_ino) {
    return true;
  }
  return !quelb::InSharedDir(fixedName) || quelb::IsRootOnlyDir(entered);
}

}  // namespace

int UPDTEnterPackageDir(const char *dir, const char *fixedName) noexcept {
  QUELB_LOG_NAME("updater.c");
  // Where dir, if relative, starts from.
  quelb::UniqueFd from(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir == nullptr || chdir(dir) != 0) {
    const int err = dir == nullptr ? EINVAL : errno;
    QUELB_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
    return kErrEnter;
  }
  // Where others may write, they may add the names that steer the run
  // ("updater_manutil", "noflashupdate", ...) or replace the package's own
  // files: nothing there is run or copied as root. The group update's own
  // fixed name in /tmp is held to the rule of every fixed name there: root's
  // alone, its group's write refused as well, however the directory was
  // named.
  if (!from || !quelb::EnteredDirIsTrusted(from.get(), dir) ||
      (fixedName != nullptr && !KeepsFixedNameRule(fixedName))) {
    QUELB_LOG(LOG_ERR,
              "update directory %s lies in a world-writable directory and is not a directory of "
              "root's that only root may write to",
              dir);
    return kErrEnter;
  }
  return 0;
}
