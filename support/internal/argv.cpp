/*
 * Builds an `execv` argument vector from a path and a null-terminated variadic list.
 */
#include "support/internal/argv.h"

#include <stdlib.h>

namespace quelb {

UniqueMalloc<char *> ArgvFromVarargs(const char *path, const char *arg, va_list ap) noexcept {
  size_t count = 0;
  if (arg) {
    ++count;
    va_list counting;
    va_copy(counting, ap);
    while (va_arg(counting, const char *)) ++count;
    va_end(counting);
  }
  // There are count + 2 slots: path, the arguments, and a final null. With arg "a" and ap holding
  // "b", NULL: count 2, giving four slots {path, "a", "b", null}.
  UniqueMalloc<char *> argv(static_cast<char **>(malloc((count + 2) * sizeof(char *))));
  if (!argv.get()) return argv;
  argv.get()[0] = const_cast<char *>(path);
  if (arg) {
    argv.get()[1] = const_cast<char *>(arg);
    for (size_t i = 2; i <= count; ++i) argv.get()[i] = va_arg(ap, char *);
  }
  argv.get()[count + 1] = nullptr;
  return argv;
}

}  // namespace quelb
