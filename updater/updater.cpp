#include "updater/updater.h"

int UpdaterMain(int, char **) { return 0; }
