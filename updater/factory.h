// Factory-partition step of the update run, and mode -f.
#pragma once

// Factory flags of this model: 0 nothing to do, negative an error, bit 0
// verify "boot/grub/" of the factory partition, 2 or more verify its root.
int UPDTGetFactoryUpdateFlags() noexcept;

// Verifies the mounted factory partition ("/tmp/bootmnt") as `flags` asks:
// 0 / -1.
int VARKFactoryVerifyPatch(int flags) noexcept;

// Up to five attempts of mount, verify, unmount. 0 on success, else the code
// of the last attempt (21 or a negative flags value). *fatal becomes 1 when a
// failure must not be rolled back (group update), else 0.
int UPDTUpdateFactoryPartition(int *fatal) noexcept;

// The steps of one factory attempt, so the retry loop can be driven with
// other flags and partitions.
struct FactoryUpdateOps {
  int (*getFlags)();
  int (*mount)();
  int (*umount)();
  int (*verify)(int flags);
};

// The factory step's retry loop over `ops`; UPDTUpdateFactoryPartition is
// this loop over the real steps.
int UPDTUpdateFactoryPartitionWith(int *fatal, const FactoryUpdateOps &ops) noexcept;

// Mode -f dir: factory-partition update from dir; the exit status.
int UPDTModeFactoryUpdate(const char *dir) noexcept;
