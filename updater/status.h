// Status files the web interface reads while an update runs, the update
// log, shell commands and unmounting.
#pragma once

#include <stddef.h>

#include "support/proc.h"

// Files the web interface reads while an update runs, and the update log.
constexpr const char kProgressFile[] = "/tmp/update.progress";
constexpr const char kMessageFile[] = "/tmp/update.message";
constexpr const char kUpdateLogFile[] = "/var/log/varkupdate.log";

// Writes text over the start of path under an exclusive flock. Root's own
// file there (a regular file owned by root with one name) is written as it
// stands, never truncated; anything else at path (a file of another
// account, a symbolic link, a FIFO, a directory that holds nothing) is
// removed, never followed, opened for writing or waited on, and a new file
// is made: root's, mode 0644 whatever the umask, appearing with text
// already in it (no reader finds it empty). With wait non-zero a busy lock
// is tried 20 more times, 337 microseconds apart.
// 0 written; -1 cannot open or create; -2 lock not obtained; -3 write failed.
int UPDTWriteLockedFile(const char *path, const char *text, int wait) noexcept;

// Writes the progress record "%c:%d:      " (percent capped at 100).
int UPDTSetProgress(char letter, int percent) noexcept;

// Writes key="value" over the start of the message file (not used by the
// modes; the refusal texts go through UPDTWriteMessageText).
int UPDTSetMessage(const char *key, const char *value) noexcept;

// Stores text under "extramsg" in the message file. Root's own message file
// keeps its other lines, owner and mode; anything else at its path (a file
// of another account, a link) is removed, never read or followed, and a new
// file of root's (mode 0644) holds the one line. Returns 1, or -1 with the
// last error recorded (0x0900 when the path cannot be cleared, such as a
// directory that holds something).
int UPDTWriteMessageText(const char *text) noexcept;

// Appends "<local time>\t<text>\n" to the update log, synced.
void UPDTLogWrite(const char *text) noexcept;

// snprintf into a path or command buffer of size bytes; a text that does not
// fit is logged and refused (false), never cut.
bool UPDTFormatText(char *buf, size_t size, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// 1 when text holds only characters that a shell command built from it reads
// as part of one word, else 0: no blank or control character, no quote or
// backslash, none of $ ` ; & | < > ( ) * ? [ ] { } ! #. Bytes of 0x80 and
// above (UTF-8 names) and every other character pass. Paths that the updater
// puts into shell commands must pass it.
int UPDTIsPathShellSafe(const char *text) noexcept;

// Runs cmd through the shell: 0 when it exited with status 0, else -1.
int UPDTExecute(const char *cmd) noexcept;

// Logs the line of a failed command as UPDTExecute logs it
// ("UPDTExecute(<line>): failed to execute cmd=[<cmd>], ret = <code>"), for a
// command whose work the updater did another way: support tooling reads
// that line, whatever carried the command out.
void UPDTLogCommandFailure(const char *cmd, int code) noexcept;

// Runs cmd through the shell and gives its exit status: 128 + the signal
// when the shell (or the command it ran in its place) was killed, since a
// command cut short is no success; 255 when the shell could not be run or
// waited for. Logs nothing.
int UPDTShellStatus(const char *cmd) noexcept;

// Child set-up of the programs the updater starts in its current directory
// (QUELBProcExec's without the change to "/"; 0xAB).
constexpr int kProgramFlags = QUELB_PROC_NULL_STDIO | QUELB_PROC_CLOSE_LOCKS |
                              QUELB_PROC_KEEP_PATH_ONLY | QUELB_PROC_SETSID | QUELB_PROC_PRIO_ZERO;

// Runs the program at path with up to four arguments (the first null ends
// them) without a shell, in the current directory, with only PATH in its
// environment and its standard streams on /dev/null; no name is ever split
// or expanded. cmd is the command's text for the failure message, which is
// UPDTExecute's, its name included ("UPDTExecute(<line>): failed to execute
// cmd=[<cmd>], ret = <status>"). 0 when the program exited with status 0,
// else -1.
int UPDTExecuteProgram(const char *cmd, const char *path, const char *arg1, const char *arg2,
                       const char *arg3, const char *arg4) noexcept;

// Writes out everything of the file system that holds the directory dir
// (syncfs): 0, or -1 with errno.
int UPDTSyncFileSystem(const char *dir) noexcept;

// Unmounts mountPoint with /bin/umount (-f in the installer environment,
// -R elsewhere); returns umount's exit status, 255 when it did not exit.
int UPDTUnmount(const char *mountPoint) noexcept;
