// The updater program: start-up, command line and dispatch to the modes.
#pragma once

// The program's whole run; main() returns its result.
int UpdaterMain(int argc, char **argv);
