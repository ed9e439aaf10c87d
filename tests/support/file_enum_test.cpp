/*
 * Checks the listing helpers against real files: directory listing by entry kind and name pattern,
 * the one-line pattern test, section names in ini-style files, a file's lines cut into pieces, and
 * string tokens. Each case fills a fresh List, an owning wrapper over a QUELB_LIST, and compares
 * its items. Error cases first clear the error slot with QUELBErrSet(0, nullptr, 0), so that
 * ExpectError sees only the code and source-file name the call left. FullList supplies a list
 * whose next append is refused. Cases that need a fault run through scratch::InChild, whose
 * returned text is empty when every check passed.
 */
#include "support/file_enum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/internal/unique.h"
#include "support/list.h"
#include "tests/support/scratch.h"
#include "tests/support/seccomp_fault.h"
#include "tests/support/uncommitted_list.h"

namespace {

using Items = std::vector<std::string>;

// A scratch directory under /var/tmp.
class ScratchDir : public scratch::Dir {
 public:
  // Every scratch directory in this file is made under the same name; tests assert that path() is
  // not empty before they use it.
  ScratchDir() : scratch::Dir("file_enum_test") {}
  void write(const std::string &name, const std::string &content) const {
    // ASSERT_TRUE in a helper returns only from this helper, so a failed write does not by itself
    // stop the calling test; its later expectations still run.
    ASSERT_TRUE(scratch::Write(*this / name, content)) << name;
  }
};

// Owns one QUELB_LIST from QUELBListAlloc(0) until QUELBListFree, and hands the functions under
// test the address of its pointer through addr(). Copies are deleted because two of them would
// free the same list.
class List {
 public:
  // The initial items let a test check that a call appends after what the list already holds
  // instead of starting it anew; each push must return a value of at least 0.
  explicit List(Items items = {}) : list_(QUELBListAlloc(0)) {
    for (const auto &s : items) EXPECT_GE(QUELBListPush(&list_, s.c_str()), 0);
  }
  ~List() { QUELBListFree(list_); }
  List(const List &) = delete;
  List &operator=(const List &) = delete;

  // The calls under test take a QUELB_LIST **. Giving them &list_ means that if a call puts a new
  // block there (ManyEntriesGrowTheList expects the block to grow), the destructor frees that
  // block and not an old one.
  QUELB_LIST **addr() { return &list_; }
  QUELB_LIST *operator->() const { return list_; }
  // Reads nItem items in list order, so it shows the order in which calls appended them.
  Items items() const {
    Items v;
    for (int i = 0; i < list_->nItem; ++i) v.emplace_back(QUELBListGet(list_, i));
    return v;
  }
  // Directory listings come in the order the directory yields, so tests that only care about the
  // set of names compare a sorted copy.
  Items sorted() const {
    Items v = items();
    std::sort(v.begin(), v.end());
    return v;
  }

 protected:
  QUELB_LIST *list_;
};

// A list that cannot take one more item: its block is 1 GiB (address space
// only) and marked full, so the next append would have to double it past
// INT_MAX bytes and is refused with 0x0200.
class FullList : public biglist::UncommittedList {
 public:
  // When the 1 GiB block could not be reserved, the failure is recorded and the list is left
  // unusable; every test that uses a FullList asserts ok() before calling anything with it.
  FullList() {
    if (!ok()) {
      ADD_FAILURE() << "no address space for a 1 GiB block: " << strerror(errno);
      return;
    }
    // "before" is the one item present when the refused append comes, so tests can check that a
    // failed call leaves it as the sole item. Setting cbFree to 0 right after is what marks the
    // block full.
    EXPECT_EQ(QUELBListPush(addr(), "before"), 0);
    get()->cbFree = 0;
  }
  Items items() const {
    Items v;
    // ok() is tested in the loop condition, so a FullList whose block was never made yields no
    // items instead of reading through get().
    for (int i = 0; ok() && i < get()->nItem; ++i) v.emplace_back(QUELBListGet(get(), i));
    return v;
  }
};

// Checks the code and the name of the source file that set it. A failed append names
// "list_insert.c", which tells a list error apart from one the listing function raised itself.
void ExpectError(int code, const char *file) {
  EXPECT_EQ(QUELBErrGet(), code);
  EXPECT_STREQ(QUELBErrFileText(), file);
}

// ---------------------------------------------------------------------------
// Directory listing

// A directory holding one of each kind of entry.
class EnumDirTest : public ::testing::Test {
 protected:
  // Makes two directories, four regular files (two whose names start with '#' or ';'), links to a
  // file, to a directory and to a missing target, a FIFO, and, if allowed, a character device. The
  // cases below list only the directories, the regular files and the two links that resolve to
  // them; the dangling link, the FIFO and the device appear in no case.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(mkdir((dir_ / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "a@brick").c_str(), 0755), 0);
    dir_.write("f", "file\n");
    dir_.write("b@brick.txt", "");
    dir_.write("#note", "");
    dir_.write(";semi", "");
    // The link targets are relative to dir_, so "l" resolves to "f" and "ld" to "d"; each is
    // listed under the kind of its target.
    ASSERT_EQ(symlink("f", (dir_ / "l").c_str()), 0);
    ASSERT_EQ(symlink("d", (dir_ / "ld").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir_ / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ / "p").c_str(), 0644), 0);
    // Needs root (or CAP_MKNOD); the listing must pass over it either way.
    if (mknod((dir_ / "null").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0)
      std::cerr << "no device node: " << strerror(errno) << "\n";
  }
  ScratchDir dir_;
};

// With a null pattern no name is tested, so "#note" and ";semi" are listed. With "" each name goes
// through the pattern test, which the FileLineMatch cases show rejects text starting with '#' or
// ';', so those two drop out. Flags 0 and 0xC0 list the same entries, while 0x40 keeps directories
// and 0x80 regular files.
TEST_F(EnumDirTest, KindsAndPatterns) {
  struct Case {
    const char *label;
    const char *pattern;
    int flags;
    // Given sorted, since they are compared with List::sorted().
    Items names;  // sorted
  } cases[] = {
      {"both kinds", nullptr, 0, {"#note", ";semi", "a@brick", "b@brick.txt", "d", "f", "l", "ld"}},
      {"both flags",
       nullptr,
       0xC0,
       {"#note", ";semi", "a@brick", "b@brick.txt", "d", "f", "l", "ld"}},
      {"directories", nullptr, 0x40, {"a@brick", "d", "ld"}},
      {"regular files", nullptr, 0x80, {"#note", ";semi", "b@brick.txt", "f", "l"}},
      {"contains @brick", "@brick", 0, {"a@brick", "b@brick.txt"}},
      {"directories containing @brick", "@brick", 0x40, {"a@brick"}},
      {"empty pattern drops comment names", "", 0, {"a@brick", "b@brick.txt", "d", "f", "l", "ld"}},
      {"comment names never match", "note", 0, {}},
      {"prefix", "d", 0x02, {"d"}},
      {"suffix", ".txt", 0x04, {"b@brick.txt"}},
      {"case-insensitive", "@BRICK", 0x400, {"a@brick", "b@brick.txt"}},
      {"case matters without 0x400", "@BRICK", 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    List l;
    // Each case starts from an empty List, so the returned count equals the number of names
    // listed.
    EXPECT_EQ(QUELBFileEnumDir(dir_.path().c_str(), c.pattern, l.addr(), c.flags),
              static_cast<int>(c.names.size()));
    EXPECT_EQ(l.sorted(), c.names);
  }
}

// The return value is the list's item count after the call, not the number appended: the two
// earlier items plus the three directories a@brick, d and ld give 5.
TEST_F(EnumDirTest, AppendsToWhatTheListHolds) {
  List l({"earlier", "items"});
  EXPECT_EQ(QUELBFileEnumDir(dir_.path().c_str(), nullptr, l.addr(), 0x40), 5);
  Items got = l.items();
  EXPECT_EQ(got[0], "earlier");
  EXPECT_EQ(got[1], "items");
  // Only the appended part is sorted: the two earlier items must stay first and in their order,
  // while the directories follow in directory order.
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(got, (Items{"earlier", "items", "a@brick", "d", "ld"}));
}

// All two hundred names containing "file" are listed (the entry "f" does not contain "file"), and
// the list's block is expected to have grown past 512 bytes to hold them.
TEST_F(EnumDirTest, ManyEntriesGrowTheList) {
  for (int i = 0; i < 200; ++i) dir_.write("file" + std::to_string(i), "");
  List l;
  EXPECT_EQ(QUELBFileEnumDir(dir_.path().c_str(), "file", l.addr(), 0x80), 200);
  EXPECT_GT(l->cbAlloc, 512);
}

// A null ppList and a pointer to a null list are separate cases, and both are refused. Negative
// flags are refused too, and a directory that does not exist gives QUELB_ERR_OPEN. Every case
// returns -1, and its error names file_enum_dir.c.
TEST_F(EnumDirTest, BadArgumentsAndMissingDirectory) {
  List l;
  QUELB_LIST *null = nullptr;
  const std::string d = dir_.path();
  struct Case {
    const char *label;
    const char *dir;
    QUELB_LIST **pp;
    int flags;
    int code;
  } cases[] = {
      {"null dir", nullptr, l.addr(), 0, QUELB_ERR_BAD_ARG},
      {"null ppList", d.c_str(), nullptr, 0, QUELB_ERR_BAD_ARG},
      {"null list", d.c_str(), &null, 0, QUELB_ERR_BAD_ARG},
      {"negative flags", d.c_str(), l.addr(), -1, QUELB_ERR_BAD_ARG},
      {"missing directory", "/var/tmp/file_enum_test.none/x", l.addr(), 0, QUELB_ERR_OPEN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing before each case keeps a code left by the previous case from satisfying
    // ExpectError.
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBFileEnumDir(c.dir, nullptr, c.pp, c.flags), -1);
    ExpectError(c.code, "file_enum_dir.c");
  }
  const std::string file = dir_ / "f";
  // A regular file given as the directory is refused with the same open error. After all of these
  // refusals, the shared list still holds no item.
  EXPECT_EQ(QUELBFileEnumDir(file.c_str(), nullptr, l.addr(), 0), -1);
  ExpectError(QUELB_ERR_OPEN, "file_enum_dir.c");
  EXPECT_EQ(l->nItem, 0);
}

// An entry that cannot be appended makes the listing fail instead of
// returning a count that silently lacks it.
TEST_F(EnumDirTest, FailedAppendIsReported) {
  FullList l;
  ASSERT_TRUE(l.ok());
  QUELBErrSet(0, nullptr, 0);
  // The listing returns -1 and leaves the append's own error, naming list_insert.c, in place; it
  // does not report a count that lacks the entry.
  EXPECT_EQ(QUELBFileEnumDir(dir_.path().c_str(), nullptr, l.addr(), 0), -1);
  ExpectError(QUELB_ERR_OUT_OF_MEMORY, "list_insert.c");
  // Only "before" remains, so the failed call added nothing.
  EXPECT_EQ(l.items(), Items{"before"});
}

// A directory whose entries cannot be read (every getdents fails with EIO)
// fails the listing instead of ending it as if the directory were empty.
TEST_F(EnumDirTest, ReadErrorIsAFailure) {
  const std::string dir = dir_.path();
  // The fault is set up inside the function that scratch::InChild runs. A non-empty text from
  // RefuseDirectoryReads means the fault could not be set, and that text is returned as the
  // failure.
  EXPECT_EQ(scratch::InChild([&dir] {
              std::string errors = fault::RefuseDirectoryReads();
              if (!errors.empty()) return errors;
              List l({"earlier"});
              scratch::Check(errors, "result", QUELBFileEnumDir(dir.c_str(), nullptr, l.addr(), 0),
                             -1);
              // The list keeps its one earlier item, so nothing was appended before the read
              // failed.
              scratch::Check(errors, "items", l->nItem, 1);
              return errors;
            }),
            "");
}

// In a directory whose path is close to 4096 bytes, an entry whose full path
// does not fit is skipped; it is never looked at under a cut-off name (here
// that name is a regular file, while the entry itself is a named pipe).
TEST(EnumDir, EntryWhosePathDoesNotFitIsSkipped) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  // The directory chain is built relative to open descriptors: fd holds the deepest directory made
  // so far, and each new level is created and opened through it.
  quelb::UniqueFd fd(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Nest directories until the path is 3900 bytes long.
  std::string deep = scratch.path();
  while (deep.size() < 3900) {
    // Each component is at most 200 bytes, and the last one is cut so that, with its "/", the path
    // lands on exactly 3900. For instance, at 3750 bytes the component is min(200, 149) = 149
    // bytes, and 3750 + 1 + 149 = 3900.
    const std::string component(std::min<size_t>(200, 3900 - deep.size() - 1), 'c');
    ASSERT_EQ(mkdirat(fd.get(), component.c_str(), 0755), 0);
    fd.reset(openat(fd.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    deep += "/" + component;
  }
  ASSERT_EQ(deep.size(), 3900u);
  // deep + "/" + long is 4097 bytes: a 4096-byte buffer keeps the first 4095.
  const std::string longName(4096 - deep.size(), 'n');
  // The long name has 4096 - 3900 = 196 bytes, so its full path is 3900 + 1 + 196 = 4097 bytes.
  // The cut name has 4095 - 3900 - 1 = 194 bytes, giving a 4095-byte path, which is what a
  // 4096-byte buffer keeps of the long path before its NUL.
  const std::string cutName = longName.substr(0, 4095 - deep.size() - 1);
  // The long name holds a FIFO while a regular file holds the cut name. If the listing examined
  // the long entry under the cut path, it would find a regular file and list it.
  ASSERT_EQ(mkfifoat(fd.get(), longName.c_str(), 0644), 0);
  // The scratch directory's removal goes by full paths; this one is too long.
  quelb::ScopeGuard unlinkLong([&] { unlinkat(fd.get(), longName.c_str(), 0); });
  // This descriptor is declared after the guard, so it is closed first. The guard then unlinks the
  // FIFO through fd, which is destroyed after both and is still open while the guard runs.
  quelb::UniqueFd f(
      openat(fd.get(), cutName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(f);

  List l;
  // One entry is expected, the regular file with the cut name; the FIFO with the long name is
  // passed over.
  EXPECT_EQ(QUELBFileEnumDir(deep.c_str(), nullptr, l.addr(), 0), 1);
  EXPECT_EQ(l.items(), Items{cutName});
}

// ---------------------------------------------------------------------------
// Pattern test

TEST(FileLineMatch, Flags) {
  // Flag 0x02 tests the pattern at the start of the text, and 0x04 at the end, taken before the
  // last newline ("abcdef\nxyz" ends in "def" for this test). With both bits, as 0x06, only the
  // prefix test is made. A '#' or ';' as the first byte makes the text match nothing, not even the
  // empty pattern, while a blank before it does not. Under 0x400 the sharp s in the text is
  // expected to match "SS", as full upper-casing gives, and the listing bits 0xC0 change nothing.
  struct Case {
    const char *label;
    const char *text;
    const char *pattern;
    int flags;
    int result;
  } cases[] = {
      {"prefix", "abcdef", "abc", 0x02, 1},
      {"prefix elsewhere", "abcdef", "def", 0x02, 0},
      {"prefix is the first occurrence", "abcabc", "abc", 0x02, 1},
      {"suffix", "abcdef", "def", 0x04, 1},
      {"suffix before the newline", "abcdef\n", "def", 0x04, 1},
      {"suffix before the last newline", "abc\nxdef\n", "def", 0x04, 1},
      {"suffix ends at the last newline", "abcdef\nxyz", "def", 0x04, 1},
      {"suffix not at the end", "abcdef", "cde", 0x04, 0},
      {"suffix longer than the text", "ef", "def", 0x04, 0},
      {"substring", "abcdef", "cde", 0, 1},
      {"substring absent", "abcdef", "xyz", 0, 0},
      {"both: prefix test", "abcdef", "abc", 0x06, 1},
      {"both: not the suffix test", "abcdef", "def", 0x06, 0},
      {"empty pattern", "abc", "", 0, 1},
      {"empty pattern, empty text", "", "", 0, 1},
      {"comment #", "#abc", "abc", 0, 0},
      {"comment ;", ";abc", "", 0, 0},
      {"blank before #", " #abc", "abc", 0, 1},
      {"case matters", "abc", "ABC", 0, 0},
      {"case-insensitive", "abc", "ABC", 0x400, 1},
      {"case-insensitive prefix",
       "Stra\xC3\x9F"
       "e",
       "STRASSE", 0x402, 1},
      {"case-insensitive sharp s",
       "stra\xC3\x9F"
       "e",
       "SS", 0x400, 1},
      {"listing flags do not matter", "abcdef", "cde", 0xC0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(QUELBFileLineMatch(c.text, c.pattern, c.flags), c.result);
  }
}

// Upper-casing can make UTF-8 longer (U+0390: 2 bytes become 6). The copies
// are sized for the upper-cased text, so neither side turns into "".
TEST(FileLineMatch, UpperCasingThatGrowsTheText) {
  // The comparison is made on the upper-cased text and pattern. With 0x404, "ABC" is the suffix of
  // the upper-cased text; with 0x402, it is not its prefix. The last case's pattern matches the
  // start of the upper-cased text, not the bytes as written.
  struct Case {
    const char *label;
    const char *text;
    const char *pattern;
    int flags;
    int result;
  } cases[] = {
      {"growing pattern absent", "abc", "\xCE\x90", 0x400, 0},
      {"growing pattern present", "x\xCE\x90y", "\xCE\x90", 0x400, 1},
      {"growing text, suffix",
       "\xCE\x90"
       "abc",
       "ABC", 0x404, 1},
      {"growing text, prefix absent",
       "\xCE\x90"
       "abc",
       "ABC", 0x402, 0},
      {"growing text, prefix",
       "\xCE\x90"
       "abc",
       "\xCE\x99\xCC\x88", 0x402, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(QUELBFileLineMatch(c.text, c.pattern, c.flags), c.result);
  }
}

// Failures return 0, the same value as no match, so a caller can tell them apart only by the error
// code. Both invalid-UTF-8 rows set 0x400, and their error names the upper-casing source rather
// than file_line_match.c.
TEST(FileLineMatch, Failures) {
  struct Case {
    const char *label;
    const char *text;
    const char *pattern;
    int flags;
    int code;
    const char *file;
  } cases[] = {
      {"null text", nullptr, "a", 0, QUELB_ERR_BAD_ARG, "file_line_match.c"},
      {"null pattern", "a", nullptr, 0, QUELB_ERR_BAD_ARG, "file_line_match.c"},
      {"negative flags", "a", "a", -1, QUELB_ERR_BAD_ARG, "file_line_match.c"},
      {"invalid UTF-8 text", "a\xFF", "A", 0x400, QUELB_ERR_UNICODE, "unicode_utf8str_upper.c"},
      {"invalid UTF-8 pattern", "a", "\xFF", 0x400, QUELB_ERR_UNICODE, "unicode_utf8str_upper.c"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBFileLineMatch(c.text, c.pattern, c.flags), 0);
    ExpectError(c.code, c.file);
  }
}

// ---------------------------------------------------------------------------
// Section lines and the section listing

TEST(FileIsSectionLine, Lines) {
  // A line counts when it starts with '[' and ends in ']' followed only by space, tab, \v, \f, \r
  // or \n; "[]" counts, but a blank before '[' or text after ']' does not. len bounds what is
  // looked at, so "[a]" with len 2 is no section line, and -1 in a row stands for the line's full
  // size.
  struct Case {
    const char *label;
    std::string line;
    int len;  // -1: the line's size
    int result;
  } cases[] = {
      {"plain", "[a]", -1, 1},
      {"with newline", "[a]\n", -1, 1},
      {"trailing white space", "[a] \t\v\f\r\n", -1, 1},
      {"empty name", "[]\n", -1, 1},
      {"blank before", " [a]\n", -1, 0},
      {"text after", "[a] x\n", -1, 0},
      {"no closing bracket", "[a\n", -1, 0},
      {"only an opening bracket", "[", -1, 0},
      {"closing bracket only", "]", -1, 0},
      {"len cuts the bracket off", "[a]", 2, 0},
      {"len 1", "[", 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    int len = c.len < 0 ? static_cast<int>(c.line.size()) : c.len;
    EXPECT_EQ(QUELBFileIsSectionLine(c.line.c_str(), len), c.result);
  }
  // A null line is no section line and is answered with 0.
  EXPECT_EQ(QUELBFileIsSectionLine(nullptr, 3), 0);
}

// A length below 1 holds no line: nothing before the pointer is looked at
// (here the byte before it is a ']').
TEST(FileIsSectionLine, LengthBelowOneIsNoLine) {
  // bytes + 1 points at "[a]" while bytes[0] is ']', so a read of the byte before the pointer
  // would find a closing bracket. Each of 0, -1 and INT_MIN must still give 0.
  const char bytes[] = "][a]";
  for (int len : {0, -1, INT_MIN}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(QUELBFileIsSectionLine(bytes + 1, len), 0);
  }
}

// Names are taken as written between the first '[' and the last ']', blanks and quotes included,
// and kept in file order with duplicates. Lines with a blank before '[' or text after ']', and
// comment lines starting with '#' or ';', are skipped, and a 5000-byte non-section line does not
// stop the listing.
TEST(FileEnumSection, NamesInFileOrder) {
  ScratchDir dir;
  struct Case {
    const char *label;
    std::string content;
    Items names;
  } cases[] = {
      {"grammar",
       "[a]\n [b]\n[c] x\n[ d ]\n[]\nkey=1\n#[f]\n;[g]\n[e]  \t\r\n",
       {"a", " d ", "", "e"}},
      {"duplicates kept", "[a]\nk=1\n[b]\n[a]\n", {"a", "b", "a"}},
      {"last line without newline", "[a]\n[h]", {"a", "h"}},
      {"brackets inside", "[x]y]\n[[z]\n", {"x]y", "[z"}},
      {"quotes stay", "[\"q\"]\n", {"\"q\""}},
      {"no sections", "a=1\nb=2\n", {}},
      {"empty file", "", {}},
      {"long other lines", std::string(5000, 'k') + "=v\n[s]\n", {"s"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    dir.write("conf", c.content);
    List l;
    // The list starts empty, so the returned total equals the number of names.
    EXPECT_EQ(QUELBFileEnumSection((dir / "conf").c_str(), l.addr()),
              static_cast<int>(c.names.size()));
    EXPECT_EQ(l.items(), c.names);
  }
}

TEST(FileEnumSection, LineLengthLimit) {
  ScratchDir dir;
  // "[" + name + "]\n": 1023 bytes in all is listed, 1024 is refused.
  const std::string name1020(1020, 'n');
  // "[" plus 1020 bytes plus "]\n" makes a 1023-byte line, which is listed; the returned 3 also
  // counts the earlier item.
  dir.write("ok", "[first]\n[" + name1020 + "]\n");
  List l({"earlier"});
  EXPECT_EQ(QUELBFileEnumSection((dir / "ok").c_str(), l.addr()), 3);
  EXPECT_EQ(l.items(), (Items{"earlier", "first", name1020}));

  dir.write("long", "[first]\n[" + name1020 + "x]\n[last]\n");
  List l2;
  EXPECT_EQ(QUELBFileEnumSection((dir / "long").c_str(), l2.addr()), -1);
  EXPECT_EQ(l2.items(), Items{"first"});

  // Trailing blanks count towards the limit too.
  dir.write("blanks", "[" + name1020 + "] \n");
  List l3;
  EXPECT_EQ(QUELBFileEnumSection((dir / "blanks").c_str(), l3.addr()), -1);
}

// Same argument rules as the directory listing: a null path, a null ppList and a pointer to a null
// list are refused, a missing file gives QUELB_ERR_OPEN, and the shared list stays empty.
TEST(FileEnumSection, Failures) {
  ScratchDir dir;
  dir.write("conf", "[a]\n");
  const std::string conf = dir / "conf", missing = dir / "missing";
  List l;
  QUELB_LIST *null = nullptr;
  struct Case {
    const char *label;
    const char *path;
    QUELB_LIST **pp;
    int code;
  } cases[] = {
      {"null path", nullptr, l.addr(), QUELB_ERR_BAD_ARG},
      {"null ppList", conf.c_str(), nullptr, QUELB_ERR_BAD_ARG},
      {"null list", conf.c_str(), &null, QUELB_ERR_BAD_ARG},
      {"missing file", missing.c_str(), l.addr(), QUELB_ERR_OPEN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBFileEnumSection(c.path, c.pp), -1);
    ExpectError(c.code, "file_enum_section.c");
  }
  EXPECT_EQ(l->nItem, 0);
}

// A read error (here: the path is a directory) is a failure, not an empty
// file with no sections.
TEST(FileEnumSection, ReadErrorIsAFailure) {
  ScratchDir dir;
  List l;
  // Passing the directory's own path gives -1 and no items, so a file that cannot be read is not
  // taken for one without sections.
  EXPECT_EQ(QUELBFileEnumSection(dir.path().c_str(), l.addr()), -1);
  EXPECT_EQ(l->nItem, 0);
}

TEST(FileEnumSection, FailedAppendIsReported) {
  ScratchDir dir;
  dir.write("conf", "[a]\n");
  FullList l;
  ASSERT_TRUE(l.ok());
  QUELBErrSet(0, nullptr, 0);
  // The single section's append is refused, and the listing reports the list's error instead of a
  // count.
  EXPECT_EQ(QUELBFileEnumSection((dir / "conf").c_str(), l.addr()), -1);
  ExpectError(QUELB_ERR_OUT_OF_MEMORY, "list_insert.c");
}

// ---------------------------------------------------------------------------
// Lines of a file

TEST(FileReadLines, LinesAndPieces) {
  // Lines are appended with their newlines, and a line longer than 1023 bytes is cut into
  // 1023-byte pieces, the newline ending the last piece or standing alone as "\n". For example,
  // the 2000-byte line gives 1023 bytes, then the other 976 with the newline, then "z\n"; 2046
  // bytes plus a newline give two 1023-byte pieces and a lone "\n". Unlike the listings, success
  // returns 0, not a count.
  ScratchDir dir;
  const std::string s1022(1022, 'a'), s1023(1023, 'b'), s1999(1999, 'c'), s2046(2046, 'd');
  struct Case {
    const char *label;
    std::string content;
    Items items;
  } cases[] = {
      {"three lines", "one\ntwo\nthree\n", {"one\n", "two\n", "three\n"}},
      {"last line without newline", "one\ntwo", {"one\n", "two"}},
      {"empty lines", "\n\nx\n", {"\n", "\n", "x\n"}},
      {"empty file", "", {}},
      {"1023 bytes with the newline", s1022 + "\n", {s1022 + "\n"}},
      {"1024 bytes with the newline", s1023 + "\n", {s1023, "\n"}},
      {"2000-byte line",
       s1999 + "\nz\n",
       {s1999.substr(0, 1023), s1999.substr(1023) + "\n", "z\n"}},
      {"three pieces", s2046 + "\n", {s2046.substr(0, 1023), s2046.substr(1023), "\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    dir.write("lines", c.content);
    // "earlier" must stay first, so lines are appended after what the list held.
    List l({"earlier"});
    EXPECT_EQ(QUELBFileReadLines((dir / "lines").c_str(), l.addr()), 0);
    Items expected = c.items;
    expected.insert(expected.begin(), "earlier");
    EXPECT_EQ(l.items(), expected);
  }
}

TEST(FileReadLines, Failures) {
  ScratchDir dir;
  dir.write("lines", "a\n");
  const std::string lines = dir / "lines", missing = dir / "missing";
  List l;
  QUELB_LIST *null = nullptr;
  struct Case {
    const char *label;
    const char *path;
    QUELB_LIST **pp;
    int code;
    const char *file;
  } cases[] = {
      {"null path", nullptr, l.addr(), QUELB_ERR_BAD_ARG, "file_read_lines.c"},
      {"null ppList", lines.c_str(), nullptr, QUELB_ERR_BAD_ARG, "file_read_lines.c"},
      {"null list", lines.c_str(), &null, QUELB_ERR_BAD_ARG, "file_read_lines.c"},
      {"missing file", missing.c_str(), l.addr(), QUELB_ERR_OPEN, "file_read_lines.c"},
      {"read error", dir.path().c_str(), l.addr(), 0, "(null)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBFileReadLines(c.path, c.pp), -1);
    // Every row returns -1. The directory row expects the cleared slot as it was, with code 0 and
    // file text "(null)", so there the -1 alone tells of the failed read.
    ExpectError(c.code, c.file);
  }
  // None of the failing calls appended to the shared list.
  EXPECT_EQ(l->nItem, 0);

  FullList full;
  ASSERT_TRUE(full.ok());
  // A one-line file read into a full list fails with the append's own error.
  EXPECT_EQ(QUELBFileReadLines(lines.c_str(), full.addr()), -1);
  ExpectError(QUELB_ERR_OUT_OF_MEMORY, "list_insert.c");
}

// ---------------------------------------------------------------------------
// Tokens

TEST(StrTok, Tokens) {
  // A run of delimiters counts as one, and leading or trailing delimiters give no empty token; an
  // empty delimiter set yields the whole string as one token. Unlike the directory listing, the
  // return value counts only the tokens appended, not the earlier item.
  struct Case {
    const char *label;
    const char *str;
    const char *delims;
    Items tokens;
  } cases[] = {
      {"blanks, tab and newline", "  a\tb\n", " \t\n", {"a", "b"}},
      {"volume table row",
       "/dev/md2 /volume1 btrfs 1 0 x\n",
       " \t\n",
       {"/dev/md2", "/volume1", "btrfs", "1", "0", "x"}},
      {"runs count as one", "a,,b,", ",", {"a", "b"}},
      {"several delimiters", "k=v;w", "=;", {"k", "v", "w"}},
      {"empty string", "", " ", {}},
      {"only delimiters", " \t \n", " \t\n", {}},
      {"no delimiters", "abc", "", {"abc"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string before = c.str;
    List l({"earlier"});
    EXPECT_EQ(QUELBStrTok(c.str, c.delims, l.addr()), static_cast<int>(c.tokens.size()));
    Items expected = c.tokens;
    expected.insert(expected.begin(), "earlier");
    EXPECT_EQ(l.items(), expected);
    // c.str points at a string literal, so the call must not write into it; comparing it with the
    // copy taken before shows that it was left as it was.
    EXPECT_EQ(before, c.str);
  }
}

// Each null argument, a pointer to a null list included, gives -1 with the error from str_tok.c.
TEST(StrTok, Failures) {
  List l;
  QUELB_LIST *null = nullptr;
  struct Case {
    const char *label;
    const char *str;
    const char *delims;
    QUELB_LIST **pp;
  } cases[] = {
      {"null str", nullptr, " ", l.addr()},
      {"null delims", "a", nullptr, l.addr()},
      {"null ppList", "a", " ", nullptr},
      {"null list", "a", " ", &null},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    QUELBErrSet(0, nullptr, 0);
    EXPECT_EQ(QUELBStrTok(c.str, c.delims, c.pp), -1);
    ExpectError(QUELB_ERR_BAD_ARG, "str_tok.c");
  }
  FullList full;
  ASSERT_TRUE(full.ok());
  // The first token's append is refused, so the call returns -1 with the list's error, and
  // "before" stays the only item.
  EXPECT_EQ(QUELBStrTok("a b", " ", full.addr()), -1);
  ExpectError(QUELB_ERR_OUT_OF_MEMORY, "list_insert.c");
  EXPECT_EQ(full.items(), Items{"before"});
}

}  // namespace
