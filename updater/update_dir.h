// Entering the package's directory: the update run's update directory and
// the directories that modes -f and -b work from.
#pragma once

// Changes into dir, the directory of a package whose programs and files root
// runs and copies, and checks the directory entered: nobody but its owners
// may put or replace anything in it or on the way to it
// (quelb::EnteredDirIsTrusted). fixedName: null, or a fixed name whose rule
// applies to the directory entered when it is that directory (the same
// device and inode as the name itself, which is not followed if it is a
// link), however dir names it: the update run's own package name
// "<work volume>/upd@te", which, when it lies in a sticky directory that
// others may write into (/tmp), must be root's alone as every fixed name
// there (quelb::IsRootOnlyDir: no group write either). Modes -b and -f give
// none.
// 0, or 3 when it cannot be entered or is not to be trusted (logged; nothing
// of it has been run, read or changed).
int UPDTEnterPackageDir(const char *dir, const char *fixedName) noexcept;
