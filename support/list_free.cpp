#include <stdlib.h>

#include "support/internal/source.h"
#include "support/list.h"

QUELB_SOURCE_NAME("list_free.c");

void QUELBListFree(QUELB_LIST *list) noexcept { free(list); }
