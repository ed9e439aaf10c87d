// BIOS step of the update run, and mode -b.
#pragma once

// Flashes "bios.ROM" of the current directory with the package's flash tool:
// 0 (flashed, or no image) / -1.
int UPDTUpdateBios() noexcept;
int UPDTUpdateBiosAlias() noexcept;

// Mode -b dir: BIOS update from dir; the exit status.
int UPDTModeBiosUpdate(const char *dir) noexcept;
