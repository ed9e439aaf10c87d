// The updater program: start-up, command line and dispatch to the modes.
#pragma once

// The program's whole run; main() returns its result.
int UpdaterMain(int argc, char **argv);

// 1 when text holds only characters that a shell command built from it reads
// as part of a name (letters, digits and "/._-@+:"), else 0. Paths that the
// updater puts into shell commands must pass it.
int UPDTIsPathShellSafe(const char *text) noexcept;
