// Owners of kernel and C-library resources. Movable, not copyable; the
// destructors keep errno as it was.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>

namespace quelb {

// Owns one descriptor: any negative value counts as none, and -1 is what it holds once released or
// emptied.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
  // Release comes before reset: on a self-move the descriptor is taken out first, so reset finds
  // nothing to close and puts it back.
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // The old descriptor is closed before fd is adopted, so fd must not be the one already owned.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Closes now and reports the result of close().
  int close() noexcept { return fd_ >= 0 ? ::close(release()) : 0; }

 private:
  int fd_;
};

// Same ownership for a stdio stream, with nullptr as none; reset drops the result of fclose, so an
// error in flushing buffered output shows only through close().
class UniqueFile {
 public:
  explicit UniqueFile(FILE *f = nullptr) noexcept : f_(f) {}
  UniqueFile(UniqueFile &&o) noexcept : f_(o.release()) {}
  UniqueFile &operator=(UniqueFile &&o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFile(const UniqueFile &) = delete;
  UniqueFile &operator=(const UniqueFile &) = delete;
  ~UniqueFile() { reset(); }

  FILE *get() const noexcept { return f_; }
  explicit operator bool() const noexcept { return f_ != nullptr; }
  FILE *release() noexcept { return std::exchange(f_, nullptr); }
  void reset(FILE *f = nullptr) noexcept {
    if (f_) {
      int saved = errno;
      ::fclose(f_);
      errno = saved;
    }
    f_ = f;
  }
  // Closes now and reports the result of fclose().
  int close() noexcept { return f_ ? ::fclose(release()) : 0; }

 private:
  FILE *f_;
};

// malloc'ed memory (getline buffers, strdup results).
template <typename T = char>
class UniqueMalloc {
 public:
  explicit UniqueMalloc(T *p = nullptr) noexcept : p_(p) {}
  UniqueMalloc(UniqueMalloc &&o) noexcept : p_(o.release()) {}
  UniqueMalloc &operator=(UniqueMalloc &&o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueMalloc(const UniqueMalloc &) = delete;
  UniqueMalloc &operator=(const UniqueMalloc &) = delete;
  ~UniqueMalloc() { reset(); }

  T *get() const noexcept { return p_; }
  // Hands out the slot itself so a C function can store a new pointer there; addr frees nothing,
  // so the pointer already held passes to that function.
  T **addr() noexcept { return &p_; }
  T *release() noexcept { return std::exchange(p_, nullptr); }
  // free(nullptr) does nothing, so an empty owner needs no check.
  void reset(T *p = nullptr) noexcept {
    ::free(p_);
    p_ = p;
  }

 private:
  T *p_;
};

// Runs a function at scope exit unless dismissed.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) noexcept : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;
  // Destructors are noexcept by default: an exception escaping f ends the program through
  // std::terminate.
  ~ScopeGuard() {
    if (active_) f_();
  }
  void dismiss() noexcept { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace quelb
