// Pieces of the package files' family: whether files on the work volume or
// in the package's work folders are the package's own, as the package's
// checksum file lists them. Not for other callers.
#pragma once

#include <string>

namespace package_files_check {

// name of dir (the name itself, never followed) is a regular file that the
// package's checksum file lists as `listed` (a path relative to the update
// directory) with the checksum and size that the checksum tool gives for it.
// The tool reads the file that was opened and checked, never the name again.
bool IsPackageFileAt(int dir, const char *name, const char *listed) noexcept;

// name of dir is a directory that holds at least one file, and every file
// below it is the package's own as IsPackageFileAt tells, listed under
// `listed` ("<listed>/A.spk" for its file "A.spk"). The checksum file is
// read once for the whole tree, and the tool runs once for many files.
bool IsPackageDirAt(int dir, const char *name, const std::string &listed) noexcept;

// The first file that the package's checksum file lists under name
// ("<name>/...") and that the directory entry of dir lacks: "" when it holds
// every one (or none is listed). A copy cut short between two files is no
// whole copy.
std::string FirstMissingListed(int dir, const char *entry, const char *name) noexcept;

// entry of dir is a whole copy of the package's own name: a file the
// checksum file lists as it is, or a directory of such files that holds
// every file the checksum file lists under name.
bool IsWholeCopyAt(int dir, const char *entry, const char *name) noexcept;

}  // namespace package_files_check
