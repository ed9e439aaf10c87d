/*
 * Frees the whole list block; item strings live inside it.
 */
#include <stdlib.h>

#include "support/internal/source.h"
#include "support/list.h"

void QUELBListFree(QUELB_LIST *list) noexcept { free(list); }
