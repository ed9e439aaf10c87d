// The argument vector of the list-style process functions.
#pragma once

#include <stdarg.h>

#include "support/internal/unique.h"

namespace quelb {

// { path, arg, the further arguments in ap up to their null, nullptr }, for
// execv; empty when memory ran out. ap stands just after arg and is read
// only when arg is not null; the caller starts and ends it. The strings are
// not copied.
UniqueMalloc<char *> ArgvFromVarargs(const char *path, const char *arg, va_list ap) noexcept;

}  // namespace quelb
