// Priorities of the support library's start-up initialisers (constructors
// that run before main). Lower runs first: the lock-file table's key and
// fork handler, then the pipe list's fork handler. Priorities 101 to 109 are
// left free for programs that need to run something earlier.
#pragma once

#define QUELB_INIT_PRIORITY_LOCK_TABLE 110
#define QUELB_INIT_PRIORITY_POPEN_LIST 120
