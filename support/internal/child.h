// Child-side helpers for the moments between fork and exec. Everything here
// is async-signal-safe: a child of a multi-threaded process may use nothing
// else.
#pragma once

namespace quelb {

// Opens "/dev/null" read-write and puts it on each standard descriptor whose
// bit (1 << fd) is set in `targets`; closes the opened descriptor when it is
// above 2. A failed open changes nothing.
void ChildNullStdio(unsigned targets) noexcept;

// Closes every descriptor from `lowest` up.
void ChildCloseFrom(int lowest) noexcept;

}  // namespace quelb
