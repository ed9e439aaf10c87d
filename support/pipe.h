// Pipes to programs: a program started without a shell, with one end of a
// pipe on its standard input, output or error, and the other end handed to
// the caller as a stream. Streams are closed with QUELBProcPclose only, which
// returns the program's raw wait status. The program is started and waited
// for by a small process of the library's own (a child of the caller), so
// the status comes back whatever the caller's SIGCHLD action, and that
// action is never changed.
#pragma once

#include <stdio.h>

#include "support/internal/init_order.h"

FILE *QUELBProcPopen(const char *path, const char *mode, const char *arg, ...) noexcept;
FILE *QUELBProcPopenArgv(const char *path, const char *mode, char *const argv[]) noexcept;
int QUELBProcPclose(FILE *fp) noexcept;

// The spin lock of the pipe list and its start-up initialiser, run before
// main after the lock-file table's (the priority must be on this first
// declaration).
void PopenListLock() noexcept;
void PopenListUnlock() noexcept;
__attribute__((constructor(QUELB_INIT_PRIORITY_POPEN_LIST))) void PopenListAtforkInit() noexcept;
