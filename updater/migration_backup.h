// The system-migration backup: the package's patch files and their checksum
// lines onto the installed system's patch folder "/.vark/patch".
#pragma once

// Mounts the system partition at "/tmpRoot", refills its "/.vark/patch" with
// the extra files of the update directory (the current directory) and a
// "checksum.vark" made of their lines of the package's checksum file, and
// unmounts what it mounted. 0 when every file and the checksum file are in
// the folder, else -1.
int UPDTMigrationBackup() noexcept;
