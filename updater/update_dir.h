// Entering the package's directory: the update run's update directory and
// the directories that modes -f and -b work from.
#pragma once

// Changes into dir, the directory of a package whose programs and files root
// runs and copies, and checks the directory entered: nobody but its owners
// may put or replace anything in it or on the way to it
// (quelb::EnteredDirIsTrusted). fixedName: dir is the fixed name of the
// group update's own package ("<work volume>/upd@te"), which, when it lies in
// a sticky directory that others may write into (/tmp), must be root's alone
// as every fixed name there (quelb::IsRootOnlyDir: no group write either).
// 0, or 3 when it cannot be entered or is not to be trusted (logged; nothing
// of it has been run, read or changed).
int UPDTEnterPackageDir(const char *dir, bool fixedName) noexcept;
