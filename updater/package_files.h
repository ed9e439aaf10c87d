// The package's archives on their way between the update directory and the
// work volume: the forward moves of the staging, the put-back of a staged
// archive into the package and what a put-back that did not end left, the
// whole-copy test, and the removal of the staged files.
//
// Across file systems nothing is ever a part under a name that a later run
// or the next boot trusts, and no source goes before its copy is on disk:
// a copy grows in a work folder, is synced, renamed to its name, and only
// then does the source go (a directory renamed away first, then removed).
// The package's own work folders are found by descriptor and never
// followed: whatever else stands at their names is removed as a name.
#pragma once

#include <string>

// The system archive in the package.
constexpr char kPackageArchive[] = "hda1.tgz";

// Names of the staged files on the work volume.
constexpr char kStagedTar[] = "VarkUpgrade.tar";                  // "hda1.tgz" unpacked
constexpr char kStagedTarGz[] = "VarkUpgrade.tar.gz";             // "hda1.tgz" moved
constexpr char kStagedPackages[] = "VarkUpgradePackages";         // "packages" moved
constexpr char kStagedIndexdb[] = "VarkUpgradeIndexdb.txz";       // "indexdb.txz" moved
constexpr char kStagedHdpack[] = "VarkUpgradeVarkhdpackImg.txz";  // "varkhdpack_img.txz" moved

// Work folders: in the package, where an archive put back from the work
// volume is copied (".putback") and where a source that has been copied away
// is removed (".discard"); on the work volume, where a copy from the package
// grows and a staged directory is removed (".VarkUpgrade.tmp"). Directories:
// the migration backup never takes them for patch files.
constexpr char kPutBackFolder[] = ".putback";
constexpr char kDiscardFolder[] = ".discard";
constexpr char kVolumeWorkFolder[] = ".VarkUpgrade.tmp";

// The checksum tool's line for path ("<checksum> <size> <name>"), checked:
// the tool exited with 0 and its last line holds at least the checksum and
// the size. 0 with *line, or -1 (logged).
int UPDTCksumLine(const char *path, std::string *line) noexcept;

// Moves the package's "hda1.tgz" to the work volume as "VarkUpgrade.tar.gz"
// ("/bin/mv -f <update dir>/hda1.tgz <volume>/VarkUpgrade.tar.gz"; across
// file systems copied, synced, renamed into place, then removed from the
// package). 0, or -1 with the archive still in the package (logged).
int UPDTMoveSystemArchive() noexcept;

// Moves "packages", "indexdb.txz" and "varkhdpack_img.txz", each that the
// package holds, to the work volume as "VarkUpgradePackages",
// "VarkUpgradeIndexdb.txz" and "VarkUpgradeVarkhdpackImg.txz"; an earlier
// "VarkUpgradePackages" goes first. Failures are only logged.
void UPDTMovePackageArchives() noexcept;

// Before the staging chooses between unpacking and moving: a run of this
// package that did not end may have moved "hda1.tgz" onto the work volume
// already; when the volume's "VarkUpgrade.tar.gz" is the package's own
// archive and the package lacks it, it goes back into the package. Where a
// directory stands at that name (mv put the archive inside, under its own
// name), "hda1.tgz" goes back from there under the rule of the removal of
// the staged files (UPDTRemoveStagedFiles); when it cannot, nothing is
// staged from inside the directory (it is logged, and the run goes on as
// without an archive). Then, while the package holds "hda1.tgz", the staged
// archives of an earlier run ("VarkUpgrade.tar", "VarkUpgrade.tar.gz", and
// the package's own archive inside a directory at that name that it could
// go back from) are no copy anyone needs and are removed, so that none takes
// room from the choice nor stays beside its result; so is what a copy onto
// the volume that did not end left.
// 1 when the package's archive cannot go back: the volume's
// "VarkUpgrade.tar.gz" is then staged where it stands (and, as after a
// move, the only copy of the system archive: gArchiveMoved is set); else 0.
int UPDTPrepareStaging() noexcept;

// When the package's "packages" lacks a file that the checksum file lists
// under "packages/" and the work volume holds a whole copy of them (a move
// that did not end), the package's part is removed and the copy stays: -1
// when it cannot be removed (logged). 0 otherwise: a package shipped short
// is staged as it is.
int UPDTCheckPackagesWhole() noexcept;

// 1 when the regular file `staged` is the package's own file `name` (a path
// relative to the update directory): the package's checksum file lists name
// with the checksum and size that the checksum tool gives for staged. The
// file is opened (never followed, never waited for) and must be of the
// listed size; the tool reads what was opened, through its descriptor.
// Else 0.
int UPDTIsPackageFile(const char *staged, const char *name) noexcept;

// 1 when the directory `staged` holds at least one file and every file
// below it is the package's own, under `name`, as UPDTIsPackageFile tells
// ("VarkUpgradePackages/A.spk" is "packages/A.spk"). The checksum file is
// read once, and the tool reads many files a run. Else 0.
int UPDTIsPackageDir(const char *staged, const char *name) noexcept;

// Puts `staged`, a file or directory on the work volume that a run moved
// out of the package, back into the package as `name`. On one file system
// it is renamed; across file systems it is copied into the put-back folder,
// synced and renamed to `name`, and only then removed from the volume. A
// kill or a power loss at any moment leaves the package without any part of
// it under `name`, and the volume with its whole copy until the package has
// one. 0 when `name` is in the package again; -1 when `staged` stays where
// it was and nothing of the copy is left.
int UPDTPutBack(const char *staged, const char *name) noexcept;

// Finishes a put-back of `name` that a run which did not end left in the
// package's put-back folder. While the work volume still holds the whole
// copy it was made from (under the staged name), the leftover is removed,
// whatever its content: the copy gives owners, modes and times last, and
// the volume's copy is there to be copied again, whole. Otherwise a whole
// copy of the package's own `name` (a file as UPDTIsPackageFile tells; a
// directory as UPDTIsPackageDir tells that holds every file the checksum
// file lists under `name`) is renamed into place when the package lacks
// `name`; anything else there is removed. 1 when it put `name` into the
// package, else 0.
int UPDTFinishPutBack(const char *name) noexcept;

// UPDTFinishPutBack for the system archive and every other archive of the
// package, then the discard folder emptied: what a run that did not end
// left in the package's work folders is in the package, or gone, before
// anything of the run looks at the package.
void UPDTFinishPutBacks() noexcept;

// Removes the work volume's work folder ".VarkUpgrade.tmp" with everything
// in it when it is root's own directory that nobody else may write to (the
// name itself, never followed; emptied through the folder opened), and logs
// it: what a copy, a removal or a checksum file that did not end left there
// takes no room from a run that fails before its staging. Anything else at
// the name stays for the staging (UPDTPrepareStaging). Not for a group
// update, which stages nothing and whose work volume may be /tmp.
void UPDTClearVolumeWorkFolder() noexcept;

// Removes the staged archives and the package directory from the work
// volume ("VarkUpgrade.tar", "VarkUpgrade.tar.gz", "VarkUpgradePackages",
// "VarkUpgradeIndexdb.txz", "VarkUpgradeVarkhdpackImg.txz"); the checksum
// file beside them stays. A staged archive that is the package's only copy
// goes back into the package instead: a "VarkUpgrade.tar.gz" that this run
// moved there, and any archive that an earlier run of the package moved out
// of it (the package lacks it, and its checksum file lists the staged one).
// No staged name is followed: a link is removed as a name. Where a directory
// stood at "VarkUpgrade.tar.gz" (mv put the moved archive inside, under its
// own name), "hda1.tgz" goes back from there only when that directory is
// root's own, nobody else may write to it, and the file is the package's
// own archive; otherwise, and for a link at the name, nothing is taken back
// and the run logs that the archive cannot go back.
void UPDTRemoveStagedFiles() noexcept;
