// The volume table "/run/varkstorage/volumetab", mounted-volume records and
// the grammar of volume paths.
#pragma once

#include <stdint.h>

// Locations (VOL_TAB::location), single bits of the enumerations' mask.
enum : int {
  VOL_LOC_INTERNAL = 0x1,
  VOL_LOC_EUNIT = 0x2,
  VOL_LOC_USB = 0x4,
  VOL_LOC_ESATA = 0x8,
};

// Containers (VOL_TAB::container).
enum : int {
  VOL_CNR_CROSS = 1,
  VOL_CNR_INTERNAL = 2,
  VOL_CNR_EUNIT = 4,
  VOL_CNR_OTHER = 8,
};

// VOL_TAB::status and VOL_TAB::task.
enum : int {
  VOL_STATUS_NORMAL = 1,
  VOL_STATUS_CRASHED = 2,
  VOL_TASK_NONE = 1,
  VOL_TASK_BUILDING = 2,
};

// Volume kinds (VOL_INFO::kind, VOL_PATH_INFO::kind, VOL_MOUNT_PATH::kind).
enum : int {
  VOL_KIND_INTERNAL = 0x1,  // "/volume%d"
  VOL_KIND_X = 0x2,         // "/volumeX%d"
  VOL_KIND_USB = 0x4,       // "/volumeUSB%d"
  VOL_KIND_SATA = 0x8,      // "/volumeSATA%d", "/volumeSATA/satashare"
  VOL_KIND_GLUSTER = 0x40,  // "/volumeGluster%d"
};

// Results of a VOL_TAB_FILTER.
enum : int {
  VOL_TAB_ACCEPT = 0,
  VOL_TAB_DROP = 1,
  VOL_TAB_ACCEPT_STOP = 2,
  VOL_TAB_ABANDON = 3,
};

struct VOL_TAB {
  char device[128];
  char mountPoint[128];
  int status;
  int task;
  int container;
  int location;
  VOL_TAB *next;
};

struct VOL_TAB_FILTER {
  int (*pfnFilter)(const VOL_TAB *row, void *pData);
  void *pData;
};

struct VOL_INFO {
  int num;
  int kind;
  int container;
  int fsType;  // -1 when no file-system information was found
  char device[32];
  int mounted;
  char mountPath[32];
  uint64_t availBytes;
  uint64_t totalBytes;
  int writable;
  VOL_INFO *next;
};

struct VOL_PATH_INFO {
  int num;
  int kind;
};

struct VOL_MOUNT_PATH {
  char path[128];
  int kind;
};

VOL_INFO *VARKVolumeMountVolAllEnum(int firstOnly, int locMask, int includeGluster) noexcept;
VOL_INFO *VARKVolumeMountVolInfoEnum(int firstOnly, int includeGluster) noexcept;
void VARKVolInfoListFree(VOL_INFO *list) noexcept;
VOL_INFO *VolInfoListSort(VOL_INFO *list) noexcept;
int VARKVolumeTableEnum(VOL_TAB **ppTab, const VOL_TAB_FILTER *filter) noexcept;
void VolTabListFree(VOL_TAB *tab) noexcept;
int VolTabLocationFilter(const VOL_TAB *row, void *pData) noexcept;
int VolInfoListFromTable(VOL_INFO **ppList, const VOL_TAB *tab, int firstOnly,
                         int includeGluster) noexcept;
int VARKVolumeIsUsedByGlusterfs(const char *path) noexcept;

// The grammar of volume paths (volume_path.cpp).
int VARKVolumePathParse(const char *path, VOL_PATH_INFO *out) noexcept;
int VARKVolumeMountPathGet(const char *path, VOL_MOUNT_PATH *out) noexcept;
