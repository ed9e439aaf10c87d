/*
 * Tests the ICU-based text helpers: the shared collator, case-insensitive comparison of UTF-8
 * strings, and upper-casing into UTF-8 and UTF-16 buffers. Each test walks a table of labelled
 * cases under SCOPED_TRACE, so a failure names its row. Failure rows first clear the error record
 * with QUELBErrSet(0, nullptr, 0). They then check the failure return, and through ExpectError the
 * code and source-file name that the function recorded. Utf16Buffer frees whatever pointer it
 * holds at the end, so a buffer the function grows in place of the caller's is freed too.
 */
#include "support/unicode.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "support/error.h"

namespace {

// Compares the last recorded error with the expected code and with the file name of the function
// that recorded it. Callers reset the record first, so a stale entry from an earlier case cannot
// satisfy the check.
void ExpectError(int code, const char *file) {
  EXPECT_EQ(QUELBErrGet(), code);
  EXPECT_STREQ(QUELBErrFileText(), file);
}

// U+0390, Greek small letter iota with dialytika and tonos: two bytes that
// upper-case to three code points (U+0399 U+0308 U+0301), six bytes.
constexpr char kIotaTonos[] = "\xCE\x90";
constexpr char kIotaTonosUpper[] = "\xCE\x99\xCC\x88\xCC\x81";

// Eight threads race on the first call. Each must get the same collator pointer, and a later call
// on this thread must return it again, so the collator is opened once and then reused.
TEST(UnicodeOpenCollator, OpensOnceForAllThreads) {
  std::vector<UCollator *> seen(8);
  std::vector<std::thread> threads;
  for (auto &slot : seen) threads.emplace_back([&slot] { slot = QUELBUnicodeOpenCollator(); });
  for (auto &t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (UCollator *c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(QUELBUnicodeOpenCollator(), seen[0]);
}

// The results are exact -1, 0 and 1, not just signs. The order is the root collation's, not the
// bytes': "a" comes before "B" although 'B' has the smaller byte value, and sharp s equals "SS".
TEST(UnicodeUtf8StrCaseCmp, RootCollationIgnoringCase) {
  struct Case {
    const char *label;
    const char *s1;
    const char *s2;
    int result;
  } cases[] = {
      {"same word in two cases", "update", "UPDATE", 0},
      {"mixed case", "VarkInfo", "varkINFO", 0},
      {"a before B despite byte order", "a", "B", -1},
      {"B after a", "B", "a", 1},
      {"sharp s equals SS",
       "stra\xC3\x9F"
       "e",
       "STRASSE", 0},
      {"accent sorts after plain", "\xC3\xA9", "E", 1},
      {"accent before next letter", "\xC3\xA9", "f", -1},
      {"both empty", "", "", 0},
      {"empty first", "", "a", -1},
      {"prefix first", "abc", "abcd", -1},
      {"digits", "file10", "file9", -1},
      {"U+0390 against its upper case", kIotaTonos, kIotaTonosUpper, 0},
      {"two U+0390 against their upper case", "\xCE\x90\xCE\x90",
       "\xCE\x99\xCC\x88\xCC\x81\xCE\x99\xCC\x88\xCC\x81", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(QUELBUnicodeUtf8StrCaseCmp(c.s1, c.s2), c.result);
  }
}

TEST(UnicodeUtf8StrCaseCmp, Failures) {
  struct Case {
    const char *label;
    const char *s1;
    const char *s2;
    int code;
  } cases[] = {
      {"null first", nullptr, "a", QUELB_ERR_BAD_ARG},
      {"null second", "a", nullptr, QUELB_ERR_BAD_ARG},
      {"invalid UTF-8 first", "\xFF", "a", QUELB_ERR_UNICODE},
      {"invalid UTF-8 second", "a", "ok\xC3", QUELB_ERR_UNICODE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    // -2 is the failure value because -1 already means "less". Null arguments record
    // QUELB_ERR_BAD_ARG, and bytes that are not valid UTF-8 in either string record
    // QUELB_ERR_UNICODE.
    EXPECT_EQ(QUELBUnicodeUtf8StrCaseCmp(c.s1, c.s2), -2);
    ExpectError(c.code, "unicode_utf8str_case_cmp.c");
  }
}

// The result is the byte length of the upper-cased string whether or not it fit. dest gets the
// text only when that length plus the NUL fits cbDest; otherwise dest holds "". For example,
// U+0390 upper-cases to 6 bytes: cbDest 6 returns 6 and leaves "", while cbDest 7 gets all six
// bytes and the NUL.
TEST(UnicodeUtf8StrUpper, Results) {
  struct Case {
    const char *label;
    const char *src;
    int cbDest;  // 0: dest is null
    int result;
    const char *dest;
  } cases[] = {
      {"ascii", "abc", 16, 3, "ABC"},
      {"already upper", "ABC", 4, 3, "ABC"},
      {"exact fit", "abc", 4, 3, "ABC"},
      {"one byte short", "abc", 3, 3, ""},
      {"sharp s", "\xC3\x9F", 3, 2, "SS"},
      {"U+0390 grows to six bytes", kIotaTonos, 7, 6, kIotaTonosUpper},
      {"two U+0390 overflow the first UTF-16 buffer", "\xCE\x90\xCE\x90", 13, 12,
       "\xCE\x99\xCC\x88\xCC\x81\xCE\x99\xCC\x88\xCC\x81"},
      {"U+0390 into the source's size", kIotaTonos, 3, 6, ""},
      {"U+0390 without room for the NUL", kIotaTonos, 6, 6, ""},
      {"length only", kIotaTonos, 0, 6, nullptr},
      {"empty", "", 4, 0, ""},
      {"empty, length only", "", 0, 0, nullptr},
      {"digits and signs stay", "a1-b_2", 16, 6, "A1-B_2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // The byte just past cbDest is '#' and must still be '#' afterwards, so the function may write
    // at most cbDest bytes. With cbDest 0, dest is null and only the length is asked for.
    std::vector<char> buf(c.cbDest + 1, '#');
    char *dest = c.cbDest ? buf.data() : nullptr;
    EXPECT_EQ(QUELBUnicodeUtf8StrUpper(c.src, dest, c.cbDest), c.result);
    if (dest) {
      EXPECT_STREQ(dest, c.dest);
      EXPECT_EQ(buf[c.cbDest], '#');
    }
  }
}

TEST(UnicodeUtf8StrUpper, Failures) {
  char buf[8];
  struct Case {
    const char *label;
    const char *src;
    char *dest;
    int cbDest;
    int code;
  } cases[] = {
      {"null src", nullptr, buf, 8, QUELB_ERR_BAD_ARG},
      {"negative size", "a", buf, -1, QUELB_ERR_BAD_ARG},
      {"null dest with a size", "a", nullptr, 8, QUELB_ERR_BAD_ARG},
      {"invalid UTF-8", "a\xFF", buf, 8, QUELB_ERR_UNICODE},
      {"truncated sequence", "\xCE", nullptr, 0, QUELB_ERR_UNICODE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    // Failures return -1. A negative size, or a null dest with a nonzero size, is a bad argument.
    // A truncated sequence is a Unicode error even when only the length is asked for.
    EXPECT_EQ(QUELBUnicodeUtf8StrUpper(c.src, c.dest, c.cbDest), -1);
    ExpectError(c.code, "unicode_utf8str_upper.c");
  }
}

// The caller's buffer and what the function leaves in *pDest.
struct Utf16Buffer {
  // Allocates units UTF-16 units with malloc. The destructor frees p as it stands at the end,
  // which may be a buffer the function put in place of the original.
  explicit Utf16Buffer(int units) : p(static_cast<UChar *>(malloc(units * sizeof(UChar)))) {}
  ~Utf16Buffer() { free(p); }
  UChar *p;
};

// Capacity counts UTF-16 units including the NUL, and the buffer must stay the same when the
// result and its NUL fit. "abc" into 3 units returns 3 but needs a fourth unit for the NUL. Rows
// marked grows only allow a new buffer; the test does not require the pointer to change.
TEST(UnicodeUtf16StrUpper, GrowsOnlyWhenTheResultAndItsNulDoNotFit) {
  struct Case {
    const char *label;
    std::u16string src;
    int capacity;
    std::u16string upper;
    bool grows;
  } cases[] = {
      {"fits", u"abc", 7, u"ABC", false},
      {"sharp s fits the first buffer", u"\u00DF", 3, u"SS", false},
      {"U+0390 needs a fourth unit", u"\u0390", 3, u"\u0399\u0308\u0301", true},
      {"exactly fills: grown for the NUL", u"abc", 3, u"ABC", true},
      {"sharp s into one unit", u"\u00DF", 1, u"SS", true},
      {"two U+0390 into five units", u"\u0390\u0390", 5, u"\u0399\u0308\u0301\u0399\u0308\u0301",
       true},
      {"empty", u"", 1, u"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Utf16Buffer buf(c.capacity);
    UChar *const before = buf.p;
    EXPECT_EQ(QUELBUnicodeUtf16StrUpper(c.src.c_str(), &buf.p, c.capacity),
              static_cast<int>(c.upper.size()));
    EXPECT_EQ(std::u16string(buf.p), c.upper);  // NUL-terminated
    if (!c.grows) {
      EXPECT_EQ(buf.p, before);
    }
  }
}

TEST(UnicodeUtf16StrUpper, BadArguments) {
  Utf16Buffer buf(4);
  UChar *null = nullptr;
  struct Case {
    const char *label;
    const UChar *src;
    UChar **pDest;
    int capacity;
  } cases[] = {
      {"null src", nullptr, &buf.p, 4},        {"null pDest", u"a", nullptr, 4},
      {"null buffer", u"a", &null, 4},         {"capacity 0", u"a", &buf.p, 0},
      {"negative capacity", u"a", &buf.p, -3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    // Every row returns -1 and records QUELB_ERR_BAD_ARG. This includes a zero capacity with a
    // valid buffer, and a valid pDest whose buffer is null.
    EXPECT_EQ(QUELBUnicodeUtf16StrUpper(c.src, c.pDest, c.capacity), -1);
    ExpectError(QUELB_ERR_BAD_ARG, "unicode_utf16str_upper.c");
  }
}

}  // namespace
