#include "support/boot/boot_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/internal/fixed_name.h"
#include "support/internal/source.h"
#include "support/internal/unique.h"
#include "support/proc.h"

// "%s(%d): " messages: the log name of the function ("boot/boot_lock.c") and
// the line.
#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, kSourceName, __LINE__, ##__VA_ARGS__)

namespace {

constexpr key_t kSemKey = 0x9335808;
constexpr char kInstallFlag[] = "/proc/sys/kernel/vark_install_flag";
constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kEfiMount[] = "/boot/efi";
constexpr char kBoot1[] = "/dev/varkboot1";
constexpr char kBoot2[] = "/dev/varkboot2";
constexpr size_t kDeviceBuffer = 4096;

union SemUn {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

// The process that holds the semaphore through this program; 0 when none.
// Kept as a pid so that a forked child, whose semaphore adjustments the
// kernel does not carry over, never believes it holds the lock.
pid_t g_holder = 0;
// The semaphore set the holder waited on.
int g_holderSet = -1;

bool HeldHere() { return g_holder != 0 && g_holder == getpid(); }

// Writes one character into the install flag: true when written.
bool WriteInstallFlag(const char *value, bool *opened) {
  quelb::UniqueFd fd(open(kInstallFlag, O_RDWR | O_CLOEXEC));
  *opened = static_cast<bool>(fd);
  if (!fd) return false;
  return QUELBProcWrite(fd.get(), value, 1) == 1;
}

// Makes the mount point: 0, or -1 when there is none to mount on. In a
// directory where every account may put names ("/tmp/bootmnt"), root's own
// directory is kept; otherwise one made afresh beside the name, root's own
// (0700), takes the name in one step, and a link, a file or an empty
// directory that another account put there is removed, a directory of
// theirs that holds something moved aside. Elsewhere, and for anything root
// itself put there, it is made as "mkdir -p" makes it and must be a real
// directory of this user.
int MakeMountPoint(const char *mountPoint) {
  QUELB_LOG_NAME("boot/boot_lock.c");
  if (quelb::InSharedDir(mountPoint)) {
    if (quelb::MakeRootDir(mountPoint, 0700) == 0) return 0;
    if (errno == ENOTEMPTY) {
      BOOT_LOG("mount point %s is not a directory of this user", mountPoint);
      return -1;
    }
    if (errno != EEXIST) {
      BOOT_LOG("failed to mkdir.");
      return -1;
    }
  }
  if (QUELBProcExec("/bin/mkdir", "-p", mountPoint, nullptr, nullptr) != 0) {
    BOOT_LOG("failed to mkdir.");
    return -1;
  }
  struct stat st;
  if (lstat(mountPoint, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    BOOT_LOG("mount point %s is not a directory of this user", mountPoint);
    return -1;
  }
  return 0;
}

int Mount(const char *device, const char *mountPoint) {
  QUELB_LOG_NAME("boot/boot_lock.c");
  if (strlen(device) >= kDeviceBuffer) {
    BOOT_LOG("device path too long: %.64s...", device);
    return -1;
  }
  char dev[kDeviceBuffer];
  memcpy(dev, device, strlen(device) + 1);
  if (!VARKBootLock()) return -1;
  if (VARKBootDeviceMount(dev, mountPoint) != 0) {
    VARKBootUnlock();
    return -1;
  }
  return 0;
}

int Unmount(const char *mountPoint) {
  QUELB_LOG_NAME("boot/boot_lock.c");
  // Only the process that mounted may unmount: anybody else would pull the
  // partition from under the holder and break its lock.
  if (!HeldHere()) {
    BOOT_LOG("boot lock not held, %s left as it is", mountPoint);
    return 0;
  }
  if (umount2(mountPoint, UMOUNT_NOFOLLOW) != 0)
    BOOT_LOG("failed to umount %s (errno:%d)", mountPoint, errno);
  VARKBootUnlock();
  return 0;
}

}  // namespace

int VARKBootRefcntSupported() noexcept { return 1; }

int VARKBoot1Mount() noexcept { return VARKBootPartMount(kBoot1, 1); }
int VARKBoot1Umount() noexcept { return VARKBootPartMount(kBoot1, 0); }
int VARKBoot2Mount() noexcept { return VARKBootPartMount(kBoot2, 1); }
int VARKBoot2Umount() noexcept { return VARKBootPartMount(kBoot2, 0); }

int VARKBootPartMount(const char *device, int mount) noexcept {
  if (mount == 1) return Mount(device ? device : kBoot2, kBootMount);
  return Unmount(kBootMount);
}

int VARKBootEfiMount(int mount) noexcept {
  if (mount == 1) return Mount(kBoot1, kEfiMount);
  return Unmount(kEfiMount);
}

int VARKBootDeviceMount(const char *device, const char *mountPoint) noexcept {
  QUELB_LOG_NAME("boot/boot_lock.c");
  if (device == nullptr || mountPoint == nullptr) return -1;
  if (MakeMountPoint(mountPoint) != 0) return -1;
  if (::mount(device, mountPoint, "ext2", MS_SILENT, nullptr) == 0) return 0;
  if (errno == EBUSY) return -1;
  if (::mount(device, mountPoint, "vfat", MS_SILENT, nullptr) == 0) return 0;
  if (errno == EBUSY) return -1;
  BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
  return -1;
}

int VARKBootSemGet(int *semId) noexcept {
  if (semId == nullptr) return 0;
  int id = semget(kSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (id >= 0) {
    SemUn arg;
    arg.val = 1;
    if (semctl(id, 0, SETVAL, arg) != 0) {
      // A set left at 0 would block every later caller for good.
      semctl(id, 0, IPC_RMID);
      return 0;
    }
    *semId = id;
    return 1;
  }
  if (errno != EEXIST) return 0;
  id = semget(kSemKey, 1, 0666);
  if (id < 0) return 0;
  *semId = id;
  return 1;
}

int VARKBootLock() noexcept {
  QUELB_LOG_NAME("boot/boot_lock.c");
  if (HeldHere()) {
    // Waiting again would wait on ourselves for ever.
    BOOT_LOG("boot lock already held by this process");
    return 0;
  }
  int id;
  if (!VARKBootSemGet(&id)) {
    syslog(LOG_ERR, "VARKBootSemGet fail\n");
    syslog(LOG_ERR, "Wait fail");
    return 0;
  }
  struct sembuf op = {0, -1, SEM_UNDO};
  if (semop(id, &op, 1) != 0) {
    syslog(LOG_ERR, "semop fail semid %d errno %d\n", id, errno);
    syslog(LOG_ERR, "Wait fail");
    return 0;
  }
  g_holder = getpid();
  g_holderSet = id;
  bool opened;
  if (!WriteInstallFlag("1", &opened)) {
    if (!opened)
      BOOT_LOG("failed to open %s", kInstallFlag);
    else
      BOOT_LOG("failed to inc refcnt on %s", kInstallFlag);
    VARKBootSemSignal();
    return 0;
  }
  return 1;
}

int VARKBootUnlock() noexcept {
  QUELB_LOG_NAME("boot/boot_lock.c");
  if (!HeldHere()) {
    BOOT_LOG("boot lock not held by this process");
    return 0;
  }
  int result = 1;
  bool opened;
  if (!WriteInstallFlag("0", &opened)) {
    if (!opened)
      BOOT_LOG("failed to open %s", kInstallFlag);
    else
      BOOT_LOG("failed to dec refcnt on %s", kInstallFlag);
    result = 0;
  }
  if (!VARKBootSemSignal()) syslog(LOG_ERR, "Signal fail");
  return result;
}

int VARKBootSemSignal() noexcept {
  QUELB_LOG_NAME("boot/boot_lock.c");
  if (!HeldHere()) {
    BOOT_LOG("boot lock not held by this process");
    return 0;
  }
  // Whatever happens below, this process no longer counts as the holder: a
  // set that vanished or refuses the release cannot be held any more, and
  // the kernel undoes our wait when the process ends.
  g_holder = 0;
  // Look the set up without creating it: a set created afresh already
  // stands at 1, and raising it would let two processes in.
  int id = semget(kSemKey, 1, 0666);
  if (id < 0) {
    syslog(LOG_ERR, "VARKBootSemGet fail\n");
    return 0;
  }
  if (id != g_holderSet) {
    BOOT_LOG("boot semaphore %d was replaced by %d, not released", g_holderSet, id);
    return 0;
  }
  struct sembuf op = {0, 1, SEM_UNDO};
  if (semop(id, &op, 1) != 0) {
    syslog(LOG_ERR, "semop fail semid %d errno %d\n", id, errno);
    return 0;
  }
  return 1;
}
