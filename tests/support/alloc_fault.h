// Allocation failures for tests: a program that includes this header (in one
// source only) has realloc(3) replaced by a version that passes every call
// on to the allocator behind it (the C library's, or the sanitizer's) unless
// a FailAllocations object says otherwise. Blocks are never made here, so
// free(3) stays the allocator's own. (malloc(3) stays too: the sanitizer's
// start-up allocates through it before anything could be passed on.)
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>

#include <atomic>

namespace fault {

// Requests of exactly this many bytes fail while non-zero.
inline std::atomic<size_t> g_fail_size{0};
// Requests refused so far.
inline std::atomic<int> g_failed{0};

// While the object lives, every realloc of exactly `size` bytes in this
// process fails with ENOMEM. A size that no other allocation of the
// code under test asks for singles out the one allocation to fail.
class FailAllocations {
 public:
  explicit FailAllocations(size_t size) {
    g_failed = 0;
    g_fail_size = size;
  }
  ~FailAllocations() { g_fail_size = 0; }
  FailAllocations(const FailAllocations &) = delete;
  FailAllocations &operator=(const FailAllocations &) = delete;
  int failed() const { return g_failed; }
};

inline bool Refused(size_t size) {
  if (size == 0 || size != g_fail_size.load()) return false;
  ++g_failed;
  errno = ENOMEM;
  return true;
}

}  // namespace fault

extern "C" void *realloc(void *ptr, size_t size) noexcept {
  using Fn = void *(*)(void *, size_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "realloc"));
  if (fault::Refused(size)) return nullptr;
  return real(ptr, size);
}
