// Pieces of the package files' family: walks of the package's files and the
// work volume's by descriptor. Not for other callers, but the staging's
// checksum file, which is written in the volume's work folder.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/internal/unique.h"

namespace package_files_tree {

// Deeper trees are neither copied nor removed: nothing of a package goes
// that deep, and the descriptors of a walk are held all the way down.
constexpr int kMaxDepth = 64;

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

// Copies name of from, a regular file, a link (as a link) or a directory
// tree, to the new name `to`/toName, with owners, modes and times, each
// file and directory synced. Never follows a link; anything else (a FIFO, a
// device) is no archive and fails the copy (ENOTSUP). What a failed copy
// made stays for the caller to remove.
bool CopyAt(int from, const char *name, int to, const char *toName, int depth = 0) noexcept;

// A work folder of ours: the directory `name` of dir (shown as
// shownDir/name), made by root and writable by nobody else, opened without
// following anything at the name. Whatever else stands there (a link, a
// file, another account's directory) is removed as a name, never followed;
// with make, a missing folder is made. An empty owner when there is no
// folder.
quelb::UniqueFd WorkFolder(int dir, const char *shownDir, const char *name, bool make) noexcept;

}  // namespace package_files_tree
