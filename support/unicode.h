// Unicode comparison and upper-casing of UTF-8 and UTF-16 strings (ICU).
#pragma once

#include <unicode/ucol.h>
#include <unicode/utypes.h>

// The process-wide root collator, opened on first use and never closed.
UCollator *QUELBUnicodeOpenCollator() noexcept;

// Upper-cases src into *pDest (a malloc'ed buffer of capacity units), which
// is replaced by a larger block when the result does not fit; the caller
// frees *pDest. Returns the length in units without the NUL, or -1.
int QUELBUnicodeUtf16StrUpper(const UChar *src, UChar **pDest, int capacity) noexcept;

// Root-collation order of s1 and s2 ignoring letter case: -1, 0 or 1; -2 on
// failure.
int QUELBUnicodeUtf8StrCaseCmp(const char *s1, const char *s2) noexcept;

// Upper-cases src into dest when the result and its NUL fit cbDest bytes
// (else dest gets the empty string). Returns the byte length of the result
// in every successful case, or -1. cbDest 0 (dest may be null) asks for the
// length only.
int QUELBUnicodeUtf8StrUpper(const char *src, char *dest, int cbDest) noexcept;
