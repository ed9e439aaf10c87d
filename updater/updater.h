// The updater program: start-up, command line and dispatch to the modes.
#pragma once

// The program's whole run; main() returns its result.
int UpdaterMain(int argc, char **argv);

// 1 when text holds only characters that a shell command built from it reads
// as part of one word, else 0: no blank or control character, no quote or
// backslash, none of $ ` ; & | < > ( ) * ? [ ] { } ! #. Bytes of 0x80 and
// above (UTF-8 names) and every other character pass. Paths that the updater
// puts into shell commands must pass it.
int UPDTIsPathShellSafe(const char *text) noexcept;
