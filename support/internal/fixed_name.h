// Fixed names in world-writable directories (/tmp): markers, status and work
// files, mount points and folders that the updater and the library find by
// name. Any account may put a file, a link or a directory at such a name
// before root gets there, so one rule holds for all of them: the name is
// made fresh by root, or honoured only when root made it. What another
// account put there is never adopted, written through, followed or obeyed.
//
//   if (quelb::IsRootFile("/tmp/.ha.running")) ...            // a marker
//   quelb::UniqueFd fd = quelb::CreateFresh(path, O_WRONLY, 0644);
//   quelb::UniqueFd fd = quelb::OpenOrMakeRootFile(path, O_RDWR, 0644, text);
//   quelb::WriteFresh(path, "key=value\n", 0644, kSourceName);  // a new file whole
//
// "Made by root" means: the name itself (never what a link points to) is a
// regular file owned by root that has this one name, or a real directory
// owned by root. A second name of a file would be a hard link that anyone
// may make to a file of root's, so it does not count. In the sticky /tmp
// such a file or directory cannot be renamed or removed by anyone else.
//
// A new entry is never made at the name itself, where another account could
// take the name between a removal and the creation: it is made under a fresh
// name beside it ("<path>.XXXXXX", which nobody can know in advance), written
// whole there, and put at the name in one step that never replaces anything
// (renameat2 with RENAME_NOREPLACE). Should something stand there, it is
// looked at (lstat, never opened or followed): what root made and the caller
// keeps stays, and the new entry is dropped; anything else trades places
// with the new entry in one step (RENAME_EXCHANGE), so that the name never
// stands free. What was moved out then sits at the fresh name, and is
// cleared as ClearName clears a name: a file, a link, a FIFO or an empty
// directory is removed; a directory of another account that holds something
// stays there, whole and still theirs, and the move is logged. When the name
// is found free again, the put starts over; after kPutTries tries that found
// something in the way and could not move it, the caller fails as it would
// have with the name taken (EEXIST).
//
// Until it is put, a new entry is root's alone: a file is made 0600 and a
// directory 0700, and each gets its own mode through its descriptor just
// before it is put (a file after its content is written), so a reader of the
// name finds the old entry or the whole new one with its mode. It is locked
// (flock) as soon as it is made, without waiting: one whose lock something
// else already holds is dropped and another fresh name is made, up to
// kPutTries times; after that the put fails with errno EWOULDBLOCK. No put
// ever waits on a lock. A process killed between making and putting leaves
// an entry that nobody holds: the next put of the name removes root's own
// file or empty directory under such a fresh name (with the mode it was made
// with or its own), and root's entry that an exchange moved out, when nobody
// holds it and it is still the entry looked at (logged as "<fresh name> was
// left by a run that did not end: removed").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "support/internal/unique.h"

namespace quelb {

// Root made the name itself (lstat), whatever it is: it is owned by root and
// has this one name (a file, link, FIFO or the like), or it is a directory
// owned by root.
bool IsRootMade(const char *path) noexcept;
// True when st describes a regular file owned by root with one name.
bool IsRootFile(const struct stat &st) noexcept;
// The name itself (lstat) is a regular file owned by root with one name.
bool IsRootFile(const char *path) noexcept;
// The name itself (lstat) is a directory owned by root.
bool IsRootDir(const char *path) noexcept;
// True when st describes a directory owned by root that no other account
// may write to: neither its group nor others have write permission.
bool IsRootOnlyDir(const struct stat &st) noexcept;

// True when the directory that holds the last name of path lets every
// account put names in it and keeps each name to its owner: it is writable
// by others and sticky, as /tmp is. There a name of root's cannot be
// removed, renamed or replaced by anyone else, but any other name may be
// anybody's. (In a directory that is writable by others without being
// sticky, such as a share, nothing can be kept to root.) The path before
// the last name is followed to the directory it leads to; path names its
// object by a name of its own, not "." or "..". A path that is too long, or
// whose directory cannot be looked at, counts as lying in such a directory.
bool InSharedDir(const char *path) noexcept;

// How often a put tries its name: each try finds the name taken once, and
// the next one follows when it was found free again or what stood there was
// gone before it could be moved out. After the last the put fails (EEXIST).
// As often a put makes a fresh entry whose lock another holds (EWOULDBLOCK).
inline constexpr int kPutTries = 4;

// Frees the name at path: removes whatever stands there (a file, a link, a
// FIFO, an empty directory), and moves a directory of another account that
// holds something aside to "<path>.XXXXXX", a name of root's choosing that
// did not exist (logged as "<path> is a directory of uid <n> that holds
// something: moved aside to <new name>"). 0 when nothing stands at path any
// more; -1 with errno otherwise: ENOTEMPTY for root's own directory that
// holds something and for one of another account that cannot be moved
// (logged as well). The name is free afterwards, for anyone to take: a new
// entry is put there with the functions below, never made there.
int ClearName(const char *path) noexcept;

// A new file of root's at path, opened with `flags` (O_WRONLY or O_RDWR,
// plus O_APPEND and the like) and with exactly `mode`, whatever the umask,
// that holds `content` when it appears at the name (never following a link
// or truncating anything). Whatever stands at the name is moved out and
// cleared (see above), but root's own directory that holds something, which
// stays: then an empty owner with errno ENOTEMPTY (root's empty directory is
// removed). An empty owner with errno also when the file cannot be made or
// written (EWOULDBLOCK: every fresh file made was held by another process).
UniqueFd CreateFresh(const char *path, int flags, mode_t mode,
                     std::string_view content = {}) noexcept;

// Opens the file at path with `flags` (O_RDONLY, O_WRONLY or O_RDWR; never
// creating, truncating, following a link or waiting on a FIFO) when the
// open file is a regular file owned by root with one name. Anything else
// found there is cleared (ClearName), and the result is an empty owner with
// errno ENOENT: the caller makes the file afresh (OpenOrMakeRootFile,
// CreateFresh). An empty owner with another errno when the name cannot be
// opened or cleared.
UniqueFd OpenRootFile(const char *path, int flags) noexcept;

// Root's own file at path, open with `flags` as OpenRootFile opens it; where
// there is none, a new one (exactly `mode`) that holds `content` when it
// appears at the name, as CreateFresh makes it, except that root's own file
// found at the name by then is kept and opened. An empty owner with errno
// when neither can be had: ENOTEMPTY for root's own directory that holds
// something.
UniqueFd OpenOrMakeRootFile(const char *path, int flags, mode_t mode,
                            std::string_view content) noexcept;

// Puts a new file holding exactly `content`, with exactly `mode`, at path:
// written to a fresh file beside it, synced, and put at the name (see
// above). Whatever stands at the name (a file, a link, a FIFO, a directory
// of another account) is moved out whole, never read, written through or
// followed; a reader finds the old name or the complete new file.
// 0, or the error code for the caller to record: QUELB_ERR_OPEN (no file
// made), QUELB_ERR_WRITE, QUELB_ERR_RENAME (root's own directory stands at
// the name, for one); the fresh file never stays (QUELB_ERR_OPEN as well
// when every fresh file made was held by another). logName: the caller's log
// name, for a directory that cannot be synced after the put.
int WriteFresh(const char *path, std::string_view content, mode_t mode,
               const char *logName) noexcept;

// Makes path a directory of root's for the caller's own use: a directory
// that root made is kept as it is; otherwise a directory made afresh with
// exactly `mode` beside it is put there, and whatever another account put
// there is moved out and cleared. 0, or -1 with errno: EEXIST when something
// else that root made stands there (it is left as it is), EWOULDBLOCK when
// every fresh directory made was held by another process, or why the
// directory could not be made or put.
int MakeRootDir(const char *path, mode_t mode) noexcept;

// Whether the current directory, entered through the path `name` (relative to the directory
// `from` holds open, as for the *at calls), can be trusted with what root runs and copies from
// it: nobody else may put or replace anything in it or on the way to it. The name is walked step
// by step from where it starts ("/" for an absolute name, else `from`), by descriptor, never by
// a name looked up again; "." and ".." and a trailing "/" count as what they name, and a link as
// a step of its own, whose target is then walked the same way (at most 40 links). Every step,
// of the name and of the way from the directory entered up through ".." to the root, must stand
// where it is kept: in a directory that others may not write into; or in one that they may and
// that is sticky (as /tmp is), as a real directory of root's (not a link) that no other account
// may write to. False when a step is refused; when others may write into the directory entered
// (sticky or not); and when the walk does not end at the directory entered. Group write is its
// owners' own affair, as anywhere else (a fixed name in /tmp has its stricter rule of its own,
// IsRootOnlyDir).
bool EnteredDirIsTrusted(int from, const char *name) noexcept;

// Whether the directory that `path` names, without entering it, is kept as EnteredDirIsTrusted
// keeps the directory entered: the path is walked step by step in the same way, from "/" for an
// absolute path, else from the current directory, and so is the way from the directory it leads
// to up through ".." to the root. True, with what the walk reached in *st, when every step is
// kept, the path leads to a directory, and others may not write into that directory. The caller
// that opens path itself compares what it opened with *st (st_dev, st_ino): the same name may
// lead elsewhere by then.
bool DirIsKept(const char *path, struct stat *st) noexcept;

}  // namespace quelb
