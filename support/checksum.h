// Checksum file "checksum.vark" of an update directory: the sampler that
// writers use for the sample fields, and the verifier.
//
// Every function returns a code of the support library's table (0 on
// success); none logs or records a last error.
#pragma once

// Samples the file at `path`. *position in: a stored sample field (size plus
// position), or a negative value to draw a new position. On success only:
// *position = the position used, *sum = the sum of the (up to four) bytes
// there, *size = the size (for a symbolic link, its length).
int VARKChecksumSample(const char *path, long *position, long *sum, long *size) noexcept;

// Verifies `dir` against "<dir>/checksum.vark"; the totals line is optional.
int VARKChecksumVerifyDir(const char *dir) noexcept;

// Verifies `dir`; with `requireTotals` non-zero success needs a matching
// totals line.
int VARKChecksumVerify(const char *dir, int requireTotals) noexcept;

// Compares the first two fields of the first line of "/tmp/cksum.tmp" with
// the expected checksum and size texts.
int VARKChecksumCompareCrc(const char *crc, const char *size) noexcept;
