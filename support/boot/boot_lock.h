// The boot lock and the boot-partition mounts. The lock is one System V
// semaphore shared by every process of the appliance that touches a boot
// partition, plus the kernel's install flag; it is held from a successful
// mount to the matching unmount.
#pragma once

// Always 1: the lock keeps the kernel install flag.
int VARKBootRefcntSupported() noexcept;

// "/dev/varkboot1" / "/dev/varkboot2" on "/tmp/bootmnt". Mounts return 0
// with the lock held, or -1 with the lock not held; unmounts return 0.
int VARKBoot1Mount() noexcept;
int VARKBoot1Umount() noexcept;
int VARKBoot2Mount() noexcept;
int VARKBoot2Umount() noexcept;

// mount 1 takes the lock and mounts device (NULL = "/dev/varkboot2") on
// "/tmp/bootmnt"; any other value unmounts and releases the lock. An unmount
// does nothing unless this process holds the lock.
int VARKBootPartMount(const char *device, int mount) noexcept;

// As VARKBootPartMount for "/dev/varkboot1" on "/boot/efi".
int VARKBootEfiMount(int mount) noexcept;

// Creates mountPoint and mounts device there as ext2, else vfat: 0 / -1.
int VARKBootDeviceMount(const char *device, const char *mountPoint) noexcept;

// Looks the semaphore up, creating it with value 1 when it does not exist:
// 1 with *semId set, or 0.
int VARKBootSemGet(int *semId) noexcept;

// Waits for the semaphore and raises the install flag: 1 taken / 0.
int VARKBootLock() noexcept;

// Lowers the install flag and releases the semaphore: 1, or 0 when the flag
// could not be written or the lock is not held by this process.
int VARKBootUnlock() noexcept;

// Releases the semaphore if this process holds it: 1 released / 0.
int VARKBootSemSignal() noexcept;
