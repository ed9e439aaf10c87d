// The package's archives on their way between the update directory and the
// work volume.
#include "updater/package_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/proc.h"
#include "updater/package_files_check.h"
#include "updater/package_files_tree.h"
#include "updater/settings.h"
#include "updater/status.h"

namespace {

// The package's other archives, staged beside the system archive.
struct PackageArchive {
  const char *source;
  const char *staged;
  bool directory;
};
constexpr PackageArchive kPackageArchives[] = {{"packages", kStagedPackages, true},
                                               {"indexdb.txz", kStagedIndexdb, false},
                                               {"varkhdpack_img.txz", kStagedHdpack, false}};
constexpr char kPackages[] = "packages";
constexpr char kChecksumFile[] = "checksum.vark";
constexpr size_t kPathBuffer = 4096;

std::string Joined(const char *dir, const char *name) { return std::string(dir) + "/" + name; }

quelb::UniqueFd OpenDir(const char *path) {
  return quelb::UniqueFd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

using package_files_check::FirstMissingListed;
using package_files_check::IsPackageDirAt;
using package_files_check::IsPackageFileAt;
using package_files_check::IsWholeCopyAt;
using package_files_tree::CopyAt;
using package_files_tree::EmptyDir;
using package_files_tree::Holds;
using package_files_tree::Look;
using package_files_tree::OpenRootFolder;
using package_files_tree::RemoveTreeAt;
using package_files_tree::WorkFolder;

// Whether the package holds name, as the run has always decided it (a link
// that leads nowhere is no archive). What is then done to the name goes
// through the package's descriptor and never follows it.
bool PackageHolds(const char *name) { return access(Joined(gUpdateDir, name).c_str(), F_OK) == 0; }

// Removes the work folder name of dir when it holds nothing any more. errno
// stays the caller's: a failure before it is logged with its own error.
void PutAwayFolder(int dir, const char *name) {
  const int saved = errno;
  unlinkat(dir, name, AT_REMOVEDIR);
  errno = saved;
}

// The update directory and the work volume, open, and whether they lie on
// one file system (where a move is a rename).
struct Places {
  quelb::UniqueFd package;
  quelb::UniqueFd volume;
  bool oneFileSystem = false;
};

bool Open(Places *p) {
  QUELB_LOG_NAME("updater.c");
  p->package = OpenDir(gUpdateDir);
  p->volume = OpenDir(gWorkVolume);
  struct statx a;
  struct statx b;
  constexpr unsigned kMask = STATX_BASIC_STATS | STATX_MNT_ID;
  if (!p->package || !p->volume || statx(p->package.get(), "", AT_EMPTY_PATH, kMask, &a) != 0 ||
      statx(p->volume.get(), "", AT_EMPTY_PATH, kMask, &b) != 0) {
    QUELB_LOG(LOG_ERR, "fail to open %s or %s [%m]", gUpdateDir, gWorkVolume);
    return false;
  }
  // A rename crosses no mount: two mounts of one file system are two places.
  const bool mounts = (a.stx_mask & b.stx_mask & STATX_MNT_ID) != 0;
  p->oneFileSystem = a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor &&
                     (!mounts || a.stx_mnt_id == b.stx_mnt_id);
  return true;
}

// Copies name of from (shown as fromShown) to `to` (shown as toShown) as
// target across file systems: the copy grows in the work folder `work` of
// to, is synced, and is renamed to target only once whole; with replace, a
// directory at target (an earlier staging's) goes first. The source stays.
// true when target is the whole copy, on disk; otherwise nothing of it is left.
bool CopyIntoPlace(int from, const char *fromShown, const char *name, int to, const char *toShown,
                   const char *work, const char *target, bool replace) {
  QUELB_LOG_NAME("updater.c");
  // Opened before the copy: its syncfs reports every write-back error of it.
  quelb::UniqueFd folder = WorkFolder(to, toShown, work, true);
  if (!folder) return false;
  const std::string source = Joined(fromShown, name);
  const std::string placed = Joined(toShown, target);
  bool ok = RemoveTreeAt(folder.get(), target) && CopyAt(from, name, folder.get(), target) &&
            syncfs(folder.get()) == 0;
  if (!ok) QUELB_LOG(LOG_ERR, "fail to copy %s to %s [%m]", source.c_str(), placed.c_str());
  struct stat st;
  if (ok && replace && Look(to, target, &st) && S_ISDIR(st.st_mode) && !RemoveTreeAt(to, target)) {
    QUELB_LOG(LOG_ERR, "remove %s fail", placed.c_str());
    ok = false;
  }
  if (ok && renameat(folder.get(), target, to, target) != 0) {
    QUELB_LOG(LOG_ERR, "fail to rename %s/%s/%s to %s [%m]", toShown, work, target, placed.c_str());
    ok = false;
  }
  if (ok && fsync(to) != 0) {  // a name not known to be on disk is no copy
    QUELB_LOG(LOG_ERR, "failed to sync %s [%m]", toShown);
    if (renameat(to, target, folder.get(), target) != 0) RemoveTreeAt(to, target);
    ok = false;
  }
  if (!ok) RemoveTreeAt(folder.get(), target);
  PutAwayFolder(to, work);
  return ok;
}

// Removes name of dir (shown as shown) once its copy is on another file
// system: a file is unlinked; a directory is first renamed into the work
// folder `work` of dir, so that no part of it is ever left under name.
bool RemoveSource(int dir, const char *shown, const char *name, const char *work) {
  QUELB_LOG_NAME("updater.c");
  const std::string path = Joined(shown, name);
  struct stat st;
  if (!Look(dir, name, &st)) return errno == ENOENT;
  bool ok;
  if (S_ISDIR(st.st_mode)) {
    quelb::UniqueFd folder = WorkFolder(dir, shown, work, true);
    ok = folder && RemoveTreeAt(folder.get(), name) &&
         renameat(dir, name, folder.get(), name) == 0 && fsync(dir) == 0;
    if (ok && !RemoveTreeAt(folder.get(), name)) {
      QUELB_LOG(LOG_ERR, "remove %s/%s/%s fail [%m]", shown, work, name);
    }
    PutAwayFolder(dir, work);
  } else {
    ok = unlinkat(dir, name, 0) == 0 && fsync(dir) == 0;
  }
  if (!ok) QUELB_LOG(LOG_ERR, "fail to remove %s [%m]", path.c_str());
  return ok;
}

// Puts staged of from (a directory on the work volume, shown as fromShown)
// back into the package as name, as UPDTPutBack tells. true when done; else
// logged, and staged stays where it was.
bool PutBackAt(const Places &p, int from, const char *fromShown, const char *staged,
               const char *name) {
  QUELB_LOG_NAME("updater.c");
  const std::string target = Joined(gUpdateDir, name);
  const std::string source = Joined(fromShown, staged);
  bool ok;
  if (p.oneFileSystem) {
    ok = renameat(from, staged, p.package.get(), name) == 0;
    if (!ok) QUELB_LOG(LOG_ERR, "fail to rename %s to %s [%m]", source.c_str(), target.c_str());
    // A name not known to be on disk is no put-back: the volume keeps it.
    if (ok && fsync(p.package.get()) != 0) {
      QUELB_LOG(LOG_ERR, "failed to sync %s [%m]", gUpdateDir);
      renameat(p.package.get(), name, from, staged);
      ok = false;
    }
  } else {
    // The copy grows in the put-back folder, never under the package's own
    // name, and the volume keeps its copy until the package has a whole one.
    ok = CopyIntoPlace(from, fromShown, staged, p.package.get(), gUpdateDir, kPutBackFolder, name,
                       false);
    if (ok) RemoveSource(from, fromShown, staged, kVolumeWorkFolder);
  }
  if (!ok) {
    QUELB_LOG(LOG_ERR, "fail to move %s back to %s; kept as the package's only copy",
              source.c_str(), target.c_str());
  }
  return ok;
}

// Moves name of the package to the work volume as staged: with the command
// cmd ("/bin/mv -f ...") on one file system, where it is a rename;
// otherwise copied into place, synced, and only then removed from the
// package. A failure across file systems logs cmd's failure line as its run
// would. true when staged is in place and name has left the package.
bool MoveToVolume(const char *name, const char *staged, const char *cmd, bool replace) {
  Places p;
  if (!Open(&p)) return false;
  if (p.oneFileSystem) return UPDTExecute(cmd) == 0;
  const bool ok = CopyIntoPlace(p.package.get(), gUpdateDir, name, p.volume.get(), gWorkVolume,
                                kVolumeWorkFolder, staged, replace) &&
                  RemoveSource(p.package.get(), gUpdateDir, name, kDiscardFolder);
  if (!ok) UPDTLogCommandFailure(cmd, 1);
  return ok;
}

// Root's own directory at the staged name "VarkUpgrade.tar.gz" that nobody
// else may write to (the name itself, never followed), opened when it holds
// the package's own archive under its own name, as mv puts a moved archive
// into a directory that stands at its target's name. The file is checked
// through the descriptor of the directory that was checked: what anybody
// else may have put or swapped in there never counts. Else an empty owner,
// and *notRoots tells whether the directory was no such directory of root's.
quelb::UniqueFd OpenArchiveDir(const Places &p, bool *notRoots) {
  struct stat st;
  quelb::UniqueFd held = OpenRootFolder(p.volume.get(), kStagedTarGz, &st);
  *notRoots = !held;
  if (held && !IsPackageFileAt(held.get(), kPackageArchive, kPackageArchive)) {
    return quelb::UniqueFd();
  }
  return held;
}

// The archive that a run moved to the volume, where mv put it into a
// directory that stood at its staged name: it goes back into the package
// from there only from the directory that OpenArchiveDir gives. earlier: a
// run that did not end moved it, as the take-back before the staging logs
// it. true when it is back; else logged.
bool TakeBackFromDir(const Places &p, bool earlier) {
  QUELB_LOG_NAME("updater.c");
  const std::string dir = Joined(gWorkVolume, kStagedTarGz);
  const std::string archive = Joined(dir.c_str(), kPackageArchive);
  const std::string target = Joined(gUpdateDir, kPackageArchive);
  bool notRoots;
  quelb::UniqueFd held = OpenArchiveDir(p, &notRoots);
  if (!held && notRoots) {
    QUELB_LOG(LOG_ERR,
              "%s cannot go back to %s: %s is not a directory of root's that only root may "
              "write to",
              archive.c_str(), target.c_str(), dir.c_str());
    return false;
  }
  if (!held) {
    QUELB_LOG(LOG_ERR, "%s cannot go back to %s: no archive of this package stands there",
              archive.c_str(), target.c_str());
    return false;
  }
  if (!PutBackAt(p, held.get(), dir.c_str(), kPackageArchive, kPackageArchive)) return false;
  if (earlier) {
    QUELB_LOG(LOG_ERR,
              "%s is this package's archive, moved there by a run that did not end: "
              "moved back to %s",
              archive.c_str(), target.c_str());
  } else {
    QUELB_LOG(LOG_ERR, "moved %s back to %s", archive.c_str(), target.c_str());
  }
  return true;
}

// What a take-back from a directory at the staged name left when it was cut
// short across file systems once the package had its archive again: the
// package's own archive inside the directory that OpenArchiveDir gives is a
// copy nobody needs, and goes.
void RemoveEarlierFromDir(const Places &p) {
  QUELB_LOG_NAME("updater.c");
  bool notRoots;
  quelb::UniqueFd held = OpenArchiveDir(p, &notRoots);
  if (!held) return;
  const std::string path = Joined(Joined(gWorkVolume, kStagedTarGz).c_str(), kPackageArchive);
  if (unlinkat(held.get(), kPackageArchive, 0) == 0) {
    QUELB_LOG(LOG_ERR, "%s staged by an earlier run: removed", path.c_str());
  } else {
    QUELB_LOG(LOG_ERR, "unlink %s fail [%m]", path.c_str());
  }
}

// The volume's "VarkUpgrade.tar.gz" is the package's own archive, which a
// run of this package that did not end moved there before it wrote the
// archive's checksum file: it goes back into the package, to be staged
// again as in any run. Where a directory stands at that name, the archive
// that mv put inside goes back as TakeBackFromDir tells; when it cannot,
// nothing is staged from inside a directory (the next boot reads no archive
// there), and the run goes on as without an archive. true when the file at
// the name is the package's archive and cannot go back: it stays where it
// stands, the package's only copy.
bool TakeBackMovedArchive(const Places &p) {
  QUELB_LOG_NAME("updater.c");
  if (PackageHolds(kPackageArchive)) return false;
  struct stat st;
  if (Look(p.volume.get(), kStagedTarGz, &st) && S_ISDIR(st.st_mode)) {
    TakeBackFromDir(p, true);
    return false;
  }
  if (!IsPackageFileAt(p.volume.get(), kStagedTarGz, kPackageArchive)) return false;
  const std::string staged = Joined(gWorkVolume, kStagedTarGz);
  const std::string archive = Joined(gUpdateDir, kPackageArchive);
  if (UPDTPutBack(kStagedTarGz, kPackageArchive) != 0) {
    QUELB_LOG(LOG_ERR,
              "%s is this package's archive and cannot go back to %s: staged where it stands",
              staged.c_str(), archive.c_str());
    return true;
  }
  QUELB_LOG(LOG_ERR,
            "%s is this package's archive, moved there by a run that did not end: "
            "moved back to %s",
            staged.c_str(), archive.c_str());
  return false;
}

// Removes a staged archive of the volume that no one needs any more (a file:
// whatever else stands at its name is no archive of a run's and stays).
void RemoveEarlier(const Places &p, const char *staged) {
  QUELB_LOG_NAME("updater.c");
  if (!Holds(p.volume.get(), staged)) return;
  const std::string path = Joined(gWorkVolume, staged);
  if (unlinkat(p.volume.get(), staged, 0) == 0) {
    QUELB_LOG(LOG_ERR, "%s staged by an earlier run: removed", path.c_str());
  } else {
    QUELB_LOG(LOG_ERR, "unlink %s fail [%m]", path.c_str());
  }
}

// A staged archive is the package's only copy of it when an earlier run of
// the same package moved it out of the package: the package lacks it, and
// it is the file (or the directory of files) that the package's checksum
// file lists under that name.
bool OnlyCopy(const Places &p, const char *staged, const char *name, bool directory) {
  if (PackageHolds(name) || !Holds(p.volume.get(), staged)) return false;
  return directory ? IsPackageDirAt(p.volume.get(), staged, name)
                   : IsPackageFileAt(p.volume.get(), staged, name);
}

// The name on the work volume that the package's `name` is staged as.
const char *StagedNameOf(const char *name) {
  if (strcmp(name, kPackageArchive) == 0) return kStagedTarGz;
  for (const PackageArchive &a : kPackageArchives) {
    if (strcmp(name, a.source) == 0) return a.staged;
  }
  return nullptr;
}

// The work volume still holds a whole copy of the package's `name` under its
// staged name: the copy that a put-back into the package was made from.
bool VolumeHoldsWholeCopy(const char *name) {
  const char *staged = StagedNameOf(name);
  quelb::UniqueFd volume = OpenDir(gWorkVolume);
  return staged != nullptr && volume && IsWholeCopyAt(volume.get(), staged, name);
}

// Puts a staged archive back into the package as `name`: true when done.
// When that fails it stays where it is: removing it would lose the
// package's only copy.
bool MoveBack(const char *staged, const char *name) {
  QUELB_LOG_NAME("updater.c");
  if (UPDTPutBack(staged, name) != 0) return false;
  QUELB_LOG(LOG_ERR, "moved %s back to %s", Joined(gWorkVolume, staged).c_str(),
            Joined(gUpdateDir, name).c_str());
  return true;
}

// Unlinks staged of the volume when it exists, as the run has always told
// it (a link that leads nowhere is no staged file and stays); the name
// itself goes, never what a link there leads to. A failure is only logged.
void RemoveStagedFile(int volume, const char *staged) {
  QUELB_LOG_NAME("updater.c");
  if (volume < 0 || faccessat(volume, staged, F_OK, 0) != 0) return;
  const std::string path = Joined(gWorkVolume, staged);
  if (unlinkat(volume, staged, 0) != 0) QUELB_LOG(LOG_ERR, "unlink %s fail [%m]", path.c_str());
}

}  // namespace

int UPDTMoveSystemArchive() noexcept {
  QUELB_LOG_NAME("updater.c");
  QUELB_LOG(LOG_ERR, "Move hda1.tgz to %s", kStagedTarGz);
  char cmd[2 * kPathBuffer];
  snprintf(cmd, sizeof cmd, "/bin/mv -f %s/%s %s/%s", gUpdateDir, kPackageArchive, gWorkVolume,
           kStagedTarGz);
  if (!MoveToVolume(kPackageArchive, kStagedTarGz, cmd, false)) {
    QUELB_LOG(LOG_ERR, "UPDTExecute(%s) fail.", cmd);
    return -1;
  }
  gArchiveMoved = 1;
  return 0;
}

void UPDTMovePackageArchives() noexcept {
  QUELB_LOG_NAME("updater.c");
  Places p;
  const bool open = Open(&p);
  for (const PackageArchive &a : kPackageArchives) {
    if (!PackageHolds(a.source)) continue;
    const std::string staged = Joined(gWorkVolume, a.staged);
    // mv puts a directory into an existing one of the target's name: an
    // earlier run's packages go first.
    if (open && p.oneFileSystem && a.directory && access(staged.c_str(), F_OK) == 0 &&
        QUELBProcExec("/bin/rm", "-rf", staged.c_str(), nullptr, nullptr) != 0) {
      QUELB_LOG(LOG_ERR, "remove %s fail", staged.c_str());
    }
    char cmd[2 * kPathBuffer + 16];
    snprintf(cmd, sizeof cmd, "/bin/mv -f %s/%s %s", gUpdateDir, a.source, staged.c_str());
    if (!MoveToVolume(a.source, a.staged, cmd, a.directory)) {
      QUELB_LOG(LOG_ERR, "mv %s to %s/%s fail.", a.source, gWorkVolume, a.staged);
    }
  }
}

int UPDTPrepareStaging() noexcept {
  QUELB_LOG_NAME("updater.c");
  Places p;
  if (!Open(&p)) return 0;
  const bool stays = TakeBackMovedArchive(p);
  // What a copy onto the volume that did not end left.
  if (Holds(p.volume.get(), kVolumeWorkFolder)) {
    const std::string folder = Joined(gWorkVolume, kVolumeWorkFolder);
    if (RemoveTreeAt(p.volume.get(), kVolumeWorkFolder)) {
      QUELB_LOG(LOG_ERR, "%s was left by a run that did not end: removed", folder.c_str());
    } else {
      QUELB_LOG(LOG_ERR, "remove %s fail", folder.c_str());
    }
  }
  if (stays) {
    gArchiveMoved = 1;
    return 1;
  }
  if (PackageHolds(kPackageArchive)) {
    RemoveEarlier(p, kStagedTar);
    RemoveEarlier(p, kStagedTarGz);
    RemoveEarlierFromDir(p);
  }
  return 0;
}

int UPDTCheckPackagesWhole() noexcept {
  QUELB_LOG_NAME("updater.c");
  // Without the volume nothing can be staged, whole or not: the staging
  // fails on its own.
  Places p;
  if (!Open(&p)) return 0;
  struct stat st;
  if (!Look(p.package.get(), kPackages, &st) || !S_ISDIR(st.st_mode)) return 0;
  const std::string missing = FirstMissingListed(p.package.get(), kPackages, kPackages);
  if (missing.empty()) return 0;
  const std::string part = Joined(gUpdateDir, kPackages);
  const std::string copy = Joined(gWorkVolume, kStagedPackages);
  // Without a whole copy on the volume the package was shipped so: it is
  // staged as it is.
  if (!IsWholeCopyAt(p.volume.get(), kStagedPackages, kPackages)) return 0;
  QUELB_LOG(LOG_ERR, "%s lacks %s, which %s lists; %s is a whole copy: the package's part goes",
            part.c_str(), missing.c_str(), kChecksumFile, copy.c_str());
  return RemoveSource(p.package.get(), gUpdateDir, kPackages, kDiscardFolder) ? 0 : -1;
}

int UPDTPutBack(const char *staged, const char *name) noexcept {
  QUELB_LOG_NAME("updater.c");
  if (staged == nullptr || name == nullptr) return -1;
  Places p;
  if (!Open(&p)) {
    QUELB_LOG(LOG_ERR, "fail to move %s back to %s; kept as the package's only copy",
              Joined(gWorkVolume, staged).c_str(), Joined(gUpdateDir, name).c_str());
    return -1;
  }
  return PutBackAt(p, p.volume.get(), gWorkVolume, staged, name) ? 0 : -1;
}

int UPDTFinishPutBack(const char *name) noexcept {
  QUELB_LOG_NAME("updater.c");
  quelb::UniqueFd package = OpenDir(gUpdateDir);
  if (name == nullptr || !package) return 0;
  quelb::UniqueFd folder = WorkFolder(package.get(), gUpdateDir, kPutBackFolder, false);
  if (!folder) return 0;
  const std::string kept = Joined(gUpdateDir, kPutBackFolder) + "/" + name;
  const std::string target = Joined(gUpdateDir, name);
  int result = 0;
  if (!Holds(folder.get(), name)) {
    // Nothing of name there.
  } else if (!PackageHolds(name) && !VolumeHoldsWholeCopy(name) &&
             IsWholeCopyAt(folder.get(), name, name)) {
    // Its content on disk before the package's name stands for it, and
    // that name on disk before it counts: else it stays for the next run.
    if (syncfs(folder.get()) != 0) {
      QUELB_LOG(LOG_ERR, "failed to sync %s [%m]; kept there", kept.c_str());
      return 0;
    }
    if (renameat(folder.get(), name, package.get(), name) != 0) {
      QUELB_LOG(LOG_ERR, "fail to rename %s to %s [%m]; kept there", kept.c_str(), target.c_str());
      return 0;
    }
    if (fsync(package.get()) != 0) {
      QUELB_LOG(LOG_ERR, "failed to sync %s [%m]; %s kept there", gUpdateDir, kept.c_str());
      renameat(package.get(), name, folder.get(), name);
      return 0;
    }
    QUELB_LOG(LOG_ERR, "%s was left whole by a run that did not end: put back as %s", kept.c_str(),
              target.c_str());
    result = 1;
  } else if (RemoveTreeAt(folder.get(), name)) {
    // A copy cut short, one whose source is still there to be copied again
    // (the copy gives owners, modes and times last), or one that the
    // package no longer needs.
    QUELB_LOG(LOG_ERR, "%s was left by a run that did not end: removed", kept.c_str());
  } else {
    QUELB_LOG(LOG_ERR, "remove %s fail", kept.c_str());
  }
  PutAwayFolder(package.get(), kPutBackFolder);
  return result;
}

void UPDTFinishPutBacks() noexcept {
  QUELB_LOG_NAME("updater.c");
  UPDTFinishPutBack(kPackageArchive);
  for (const PackageArchive &a : kPackageArchives) UPDTFinishPutBack(a.source);
  // What a removal that did not end left: a source whose copy is in place.
  quelb::UniqueFd package = OpenDir(gUpdateDir);
  if (!package || !WorkFolder(package.get(), gUpdateDir, kDiscardFolder, false)) return;
  const std::string folder = Joined(gUpdateDir, kDiscardFolder);
  if (RemoveTreeAt(package.get(), kDiscardFolder)) {
    QUELB_LOG(LOG_ERR, "%s was left by a run that did not end: removed", folder.c_str());
  } else {
    QUELB_LOG(LOG_ERR, "remove %s fail", folder.c_str());
  }
}

void UPDTClearVolumeWorkFolder() noexcept {
  QUELB_LOG_NAME("updater.c");
  quelb::UniqueFd volume = OpenDir(gWorkVolume);
  struct stat st;
  quelb::UniqueFd folder =
      volume ? OpenRootFolder(volume.get(), kVolumeWorkFolder, &st) : quelb::UniqueFd();
  if (!folder) return;
  // Emptied through the folder that was checked; the name goes only while
  // it still stands for that folder.
  struct stat now;
  const bool removed = EmptyDir(folder.get()) && Look(volume.get(), kVolumeWorkFolder, &now) &&
                       now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
                       unlinkat(volume.get(), kVolumeWorkFolder, AT_REMOVEDIR) == 0;
  const std::string path = Joined(gWorkVolume, kVolumeWorkFolder);
  if (removed) {
    QUELB_LOG(LOG_ERR, "%s was left by a run that did not end: removed", path.c_str());
  } else {
    QUELB_LOG(LOG_ERR, "remove %s fail", path.c_str());
  }
}

void UPDTRemoveStagedFiles() noexcept {
  QUELB_LOG_NAME("updater.c");
  Places p;
  const bool open = Open(&p);
  const int volume = p.volume ? p.volume.get() : -1;
  RemoveStagedFile(volume, kStagedTar);

  // The archive that this run moved there is the only copy of the system
  // archive. What stands at its name is looked at, never followed: a
  // directory there took it in (mv put it inside, under its own name); a
  // link there leads to nothing the package takes.
  struct stat st;
  const bool moved = gArchiveMoved && volume >= 0 && Look(volume, kStagedTarGz, &st);
  if (moved && S_ISDIR(st.st_mode)) {
    if (TakeBackFromDir(p, false)) gArchiveMoved = 0;
  } else if (moved && !S_ISREG(st.st_mode)) {
    QUELB_LOG(LOG_ERR, "%s cannot go back to %s: it is no file, and a link is never followed",
              Joined(gWorkVolume, kStagedTarGz).c_str(),
              Joined(gUpdateDir, kPackageArchive).c_str());
  } else if (moved || (open && OnlyCopy(p, kStagedTarGz, kPackageArchive, false))) {
    if (MoveBack(kStagedTarGz, kPackageArchive)) gArchiveMoved = 0;
  } else {
    RemoveStagedFile(volume, kStagedTarGz);
  }

  // rm removes a link at the name, or one below it, as a name, and never
  // follows one.
  for (const PackageArchive &a : kPackageArchives) {
    const std::string path = Joined(gWorkVolume, a.staged);
    if (open && OnlyCopy(p, a.staged, a.source, a.directory)) {
      MoveBack(a.staged, a.source);
    } else if (!a.directory) {
      RemoveStagedFile(volume, a.staged);
    } else if (access(path.c_str(), F_OK) == 0 &&
               QUELBProcExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) != 0) {
      QUELB_LOG(LOG_ERR, "remove %s fail [%m]", path.c_str());
    }
  }
}
