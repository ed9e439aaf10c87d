// Pieces of the package files' family: walks of the package's files and the
// work volume's by descriptor (package_files_tree.cpp, and the copy in
// package_files_copy.cpp). Not for other callers, but the staging's
// checksum file, which is written in the volume's work folder.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/internal/unique.h"

namespace package_files_tree {

// Deeper trees are neither copied, removed nor checked: the descriptors of a
// walk are held all the way down, two a level in a copy, and a process has
// 1024 by default, of which this leaves 64 for the rest of the run.
constexpr int kMaxDepth = (1024 - 64) / 2;

// What stands at name in dir, the name itself (never followed): true with
// *st, false when nothing does (errno ENOENT) or it cannot be looked at.
bool Look(int dir, const char *name, struct stat *st) noexcept;
bool Holds(int dir, const char *name) noexcept;

// The names in the directory that fd holds open, "." and ".." left out.
bool Names(int fd, std::vector<std::string> *names) noexcept;

// Removes name of dir, a file, a link (never followed) or a whole directory
// tree, walked by descriptor: whatever is swapped in meanwhile, nothing
// outside the tree is ever reached. true when nothing stands there any more.
bool RemoveTreeAt(int dir, const char *name, int depth = 0) noexcept;

// Copies name of from, a regular file, a link (as a link), a FIFO, a device
// node, a socket or a directory tree, to the new name `to`/toName, keeping
// what mv keeps: owners, modes, times, the extended attributes of files and
// directories, the holes of sparse files, and the hard links between files
// of the tree (a later name is linked to the first one's copy). A FIFO, a
// device node or a socket is made anew (mknod), never opened, and a file
// that turns into one while it is opened fails the copy (ENOTSUP). Never
// follows a link. Nothing is synced: the caller writes the copy out, with a
// syncfs on a descriptor of the target's file system that it opened before
// the copy began (which reports every write-back error since). What a
// failed copy made stays for the caller to remove.
bool CopyAt(int from, const char *name, int to, const char *toName) noexcept;

// Removes everything in the directory that fd holds open (depth: how deep
// fd lies in a walk). true when it holds nothing any more.
bool EmptyDir(int fd, int depth = 0) noexcept;

// The directory `name` of dir, opened without following anything at the
// name, when the name itself is a directory made by root and writable by
// nobody else; *st is what stands at the name. An empty owner otherwise,
// with errno ENOENT when nothing stands there and EEXIST when something
// else does.
quelb::UniqueFd OpenRootFolder(int dir, const char *name, struct stat *st) noexcept;

// A work folder of ours: the directory `name` of dir (shown as
// shownDir/name), made by root and writable by nobody else, opened without
// following anything at the name. Whatever else stands there (a link, a
// file, another account's directory) is removed as a name, never followed;
// with make, a missing folder is made. An empty owner when there is no
// folder.
quelb::UniqueFd WorkFolder(int dir, const char *shownDir, const char *name, bool make) noexcept;

}  // namespace package_files_tree
