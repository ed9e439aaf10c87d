// Mounted file systems: free space, per-mount-point records and mount-point
// listing, read from "/proc/mounts" and statfs; and the creation of a
// directory path.
#pragma once

#include <stdint.h>

#include "support/list.h"

// File-system type codes of FS_INFO::fsType.
enum : int {
  FS_TYPE_VFAT = 0,
  FS_TYPE_EXT3 = 1,
  FS_TYPE_EXT4 = 2,
  FS_TYPE_BTRFS = 3,
  FS_TYPE_NTFS = 5,
  FS_TYPE_CIFS = 6,
  FS_TYPE_HFSPLUS = 7,
  FS_TYPE_ISO9660 = 8,
  FS_TYPE_UDF = 9,
  FS_TYPE_GLUSTERFS = 10,
  FS_TYPE_UBIFS = 11,
  FS_TYPE_GVFS = 12,
  FS_TYPE_AUFS_MAGIC = 13,
  FS_TYPE_NFS = 14,
  FS_TYPE_EXFAT = 18,
  FS_TYPE_EXT2 = 19,
  FS_TYPE_VARKMIRVFS = 20,
  FS_TYPE_COUNT = 21,
};

// The library's type names, indexed by the type code.
extern const char gszFSTypeNames[FS_TYPE_COUNT][32];

// FS_INFO::state
enum : int {
  FS_STATE_RW = 1,
  FS_STATE_RO = 2,  // mounted read-only or marked corrupt
};

struct FS_INFO {
  char mountPoint[256];
  char device[256];
  uint64_t availBytes;
  uint64_t totalBytes;
  int state;
  int fsType;
  uint64_t freeInodes;
  uint64_t totalInodes;
};

// FS_PATH_FILTER::flags
enum : int {
  FS_PATH_FILTER_RW = 0x1,
  FS_PATH_FILTER_RO = 0x2,
};

struct FS_PATH_FILTER {
  const char *prefix;  // NULL: any mount point
  int flags;           // 0: every entry; FS_PATH_FILTER_RW / _RO by options
};

uint64_t VARKFSGetFSAvailSize(const char *path) noexcept;
int FSInfoGetAll(QUELB_LIST *list, FS_INFO ***pppInfo) noexcept;
int FSInfoGet(const char *path, FS_INFO **ppInfo) noexcept;
void FSInfoFree(FS_INFO *info) noexcept;
int VARKFSPathEnum(const FS_PATH_FILTER *filter, QUELB_LIST **ppList) noexcept;

// Creates every missing directory of szPath. mode -1: 0777 under the umask;
// any other mode is given exactly. uid and gid both -1: ownership left alone;
// otherwise created directories are chowned (a -1 stands for the effective
// id). replace non-zero: a non-directory in the way is replaced. *ppEnd (when
// not null) points into szPath at the end of the component where the walk
// stopped. Returns 0 or -1.
int VARKFSMkdirP(const char *szPath, const char **ppEnd, int replace, int uid, int gid,
                 int mode) noexcept;
