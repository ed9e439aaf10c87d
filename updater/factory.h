// Factory-partition and BIOS update: late steps of the update run, and the
// modes -f and -b.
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

// Flashes "bios.ROM" of the current directory with the package's flash tool:
// 0 (flashed, or no image) / -1.
int UPDTUpdateBios() noexcept;
int UPDTUpdateBiosAlias() noexcept;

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
