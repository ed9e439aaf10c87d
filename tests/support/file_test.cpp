// key="value" files: the line grammar, reading, rewriting, and what a
// rewrite must never do to the file it replaces.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/error.h"
#include "support/file.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/log_match.h"
#include "tests/support/scratch.h"

namespace {

using logmatch::AllLogs;
using logmatch::CountLogs;
using scratch::Check;

// Tests clear the error slot before a call, so the code they check afterwards is the one that call
// set.
void ClearError() { QUELBErrSet(0, nullptr, 0); }

// Formats the current error as the library prints it, "[code file:line]", into 64 bytes, which cut
// off any longer text.
std::string ErrText() {
  char buf[64];
  snprintf(buf, sizeof buf, QUELB_ERR_FMT, QUELB_ERR_ARGS);
  return buf;
}

// ---------------------------------------------------------------------------
// String primitives

TEST(StrSep, ReturnsNonEmptyTokensOnly) {
  // Each call returns the next non-empty token, passing over runs of delimiters at the start, in
  // the middle and at the end. It returns null once none is left, and again on a further call. The
  // tokens end in NULs written into storage, which is why each case works on its own copy of the
  // input.
  struct Case {
    const char *input;
    const char *delims;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a,,b", ",", {"a", "b"}},
      {",,a,", ",", {"a"}},
      {",,,", ",", {}},
      {"", ",", {}},
      {"KEY=v=w", "=", {"KEY", "v", "w"}},
      {"=KEY=v", "=", {"KEY", "v"}},
      {"a;b,c", ",;", {"a", "b", "c"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    std::string storage = c.input;
    char *cursor = storage.data();
    std::vector<std::string> got;
    while (char *t = QUELBStrSep(&cursor, c.delims)) got.push_back(t);
    EXPECT_EQ(got, c.tokens);
    EXPECT_EQ(QUELBStrSep(&cursor, c.delims), nullptr);
  }
}

// Each null argument gives null, and the text is left unchanged.
TEST(StrSep, NullArgumentsGiveNull) {
  char text[] = "a";
  char *cursor = text;
  char *null_cursor = nullptr;
  EXPECT_EQ(QUELBStrSep(nullptr, ","), nullptr);
  EXPECT_EQ(QUELBStrSep(&null_cursor, ","), nullptr);
  EXPECT_EQ(QUELBStrSep(&cursor, nullptr), nullptr);
  EXPECT_STREQ(text, "a");
}

// Blanks, here space, tab, \r and \n but not \v, are removed from both ends first. Then one pair
// of quotes enclosing all the rest is removed, and blanks inside those quotes stay; a quote on one
// side only stays. The result's length is returned, and each case is run in place with a null
// destination, with the destination equal to the source, and into a separate buffer.
TEST(StrTrimSpace, BlanksThenOnePairOfQuotes) {
  struct Case {
    const char *label;
    const char *input;
    const char *output;
  } cases[] = {
      {"quoted with blanks", "  \"x\"  ", "x"},
      {"two quotes", "\"\"", ""},
      {"lone quote", "\"", "\""},
      {"all blank", " \t\r\n ", ""},
      {"empty", "", ""},
      {"blanks inside quotes stay", "\" a \"", " a "},
      {"only one pair", "\"\"x\"\"", "\"x\""},
      {"quote on one side", "\"x", "\"x"},
      {"inner blanks stay", "\ta b\r\n", "a b"},
      {"vertical tab is no blank", "\vx\v", "\vx\v"},
      {"quotes then blanks inside", " \"  \" ", "  "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const int want = static_cast<int>(strlen(c.output));
    std::string in_place = c.input;
    EXPECT_EQ(QUELBStrTrimSpace(in_place.data(), nullptr), want);
    EXPECT_STREQ(in_place.c_str(), c.output);

    std::string same = c.input;
    EXPECT_EQ(QUELBStrTrimSpace(same.data(), same.data()), want);
    EXPECT_STREQ(same.c_str(), c.output);

    std::string src = c.input;
    // The destination starts filled with 'Z', so a result without its NUL would show in the
    // comparison. The source must stay unchanged when a separate destination is given.
    std::vector<char> dst(src.size() + 1, 'Z');
    EXPECT_EQ(QUELBStrTrimSpace(src.data(), dst.data()), want);
    EXPECT_STREQ(dst.data(), c.output);
    EXPECT_EQ(src, c.input);
  }
}

// A destination inside the source but not at its start is refused with -1, even at the source's
// NUL, while dst == src is allowed in the case above. The text stays as it was.
TEST(StrTrimSpace, RefusesNullAndDestinationInsideSource) {
  char text[] = " ab ";
  struct Case {
    const char *label;
    char *src;
    char *dst;
  } cases[] = {
      {"null src", nullptr, text},
      {"dst after first byte", text, text + 1},
      {"dst at the NUL", text, text + 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ClearError();
    EXPECT_EQ(QUELBStrTrimSpace(c.src, c.dst), -1);
    // The line is taken from QUELBErrGetLine, so the check does not depend on where in
    // str_trim_space.c the error is raised.
    EXPECT_EQ(ErrText(), "[0x0D00 str_trim_space.c:" + std::to_string(QUELBErrGetLine()) + "]");
    EXPECT_STREQ(text, " ab ");
  }
}

// The call cuts the line with a NUL at its first '=' and compares the text before it, with outer
// blanks and one pair of quotes ignored and inner blanks kept, against the key exactly as given. A
// line without '=' is compared whole, with its newline ignored, and left unchanged. Lines starting
// with '#' or ';' are neither matched nor cut, but " #KEY" is a key. For "=KEY=v" the cut leaves
// "", yet the row expects a match.
TEST(FileLineKeyMatch, KeyTextOfALine) {
  struct Case {
    const char *line;
    const char *key;
    int want;
    const char *line_after;  // the line is cut at the '=' that ends its key
  } cases[] = {
      {"KEY=value\n", "KEY", 1, "KEY"},
      {"KEY=value\n", "key", 0, "KEY"},
      {"  KEY = \"a b\"  \n", "KEY", 1, "  KEY "},
      {"\"KEY\"=1\n", "KEY", 1, "\"KEY\""},
      {"=KEY=v\n", "KEY", 1, ""},
      {"KEY\n", "KEY", 1, "KEY\n"},
      {"KEY", "KEY", 1, "KEY"},
      {"#KEY=1\n", "KEY", 0, "#KEY=1\n"},
      {";KEY=1\n", "KEY", 0, ";KEY=1\n"},
      {" #KEY=1\n", "#KEY", 1, " #KEY"},
      {" #KEY=1\n", "KEY", 0, " #KEY"},
      {"[KEY]\n", "KEY", 0, "[KEY]\n"},
      {"KEYS=1\n", "KEY", 0, "KEYS"},
      {"===\n", "KEY", 0, ""},
      {"", "", 0, ""},
      {"K EY=1", "K EY", 1, "K EY"},
      {"KEY=1", " KEY", 0, "KEY"},  // the key argument is not trimmed
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.line) + " / " + c.key);
    std::string line = c.line;
    line.push_back('\0');
    EXPECT_EQ(QUELBFileLineKeyMatch(line.data(), c.key), c.want);
    EXPECT_STREQ(line.c_str(), c.line_after);
  }
}

// A null line or key gives 0, like a miss; only the code 0x0D00 from file_line_key_match.c tells
// the two apart.
TEST(FileLineKeyMatch, NullArguments) {
  char line[] = "KEY=1";
  ClearError();
  EXPECT_EQ(QUELBFileLineKeyMatch(nullptr, "KEY"), 0);
  EXPECT_EQ(QUELBErrGet(), 0x0D00);
  ClearError();
  EXPECT_EQ(QUELBFileLineKeyMatch(line, nullptr), 0);
  EXPECT_EQ(QUELBErrGet(), 0x0D00);
  EXPECT_STREQ(QUELBErrFileText(), "file_line_key_match.c");
}

// Links are followed: a link to a regular file counts, while a link to a directory or to nothing
// does not. A missing path or null gives 0, as any other path that is not a regular file does.
TEST(FileIsRegular, OnlyRegularFilesFollowingLinks) {
  scratch::Dir dir;
  ASSERT_TRUE(scratch::Write(dir / "file", "x"));
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("dir", (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  struct Case {
    const char *name;
    int want;
  } cases[] = {{"file", 1},    {"dir", 0},      {"fifo", 0},   {"link", 1},
               {"dirlink", 0}, {"dangling", 0}, {"missing", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QUELBFileIsRegular((dir / c.name).c_str()), c.want);
  }
  EXPECT_EQ(QUELBFileIsRegular(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Reading

constexpr int kFirst = 0;
// Only bit 0 of the flags selects the last occurrence: the "other flag bits ignored" row passes 2
// and gets the first.
constexpr int kLast = 1;

// want counts the value with its NUL, so "value" gives 6 and an empty value 1; 0 means not found,
// writes nothing and sets 0x2000. "KEY=" and a bare "KEY" are occurrences without a value: when
// first, they end a first-occurrence search with 0 even though "KEY=1" follows, while a
// last-occurrence search passes over them and keeps the earlier value. Blanks around key and
// value, one pair of quotes and a trailing \r are dropped, and a 10000-byte value is read in full.
TEST(FileGetKeyValue, Grammar) {
  scratch::Dir dir;
  const std::string path = dir / "conf";
  const std::string long_value(10000, 'v');
  struct Case {
    const char *label;
    std::string content;
    const char *key;
    int flags;
    int want;  // the value's size with its NUL; 0 missing
    std::string value;
  } cases[] = {
      {"plain", "KEY=value\n", "KEY", kFirst, 6, "value"},
      {"case-sensitive key", "KEY=value\n", "key", kFirst, 0, ""},
      {"blanks and quotes", "  KEY = \"a b\"  \n", "KEY", kFirst, 4, "a b"},
      {"blanks inside quotes stay", "KEY=\" a \"\n", "KEY", kFirst, 4, " a "},
      {"lone quote stays", "KEY=\"x\n", "KEY", kFirst, 3, "\"x"},
      {"later '=' belong to the value", "A=b=c\n", "A", kFirst, 4, "b=c"},
      {"leading '=' passed over", "=KEY=v\n", "KEY", kFirst, 2, "v"},
      {"quoted key", "\"KEY\"=1\n", "KEY", kFirst, 2, "1"},
      {"KEY= has no value", "KEY=\nKEY=1\n", "KEY", kFirst, 0, ""},
      {"bare KEY has no value", "KEY\nKEY=1\n", "KEY", kFirst, 0, ""},
      {"bare KEY at the end", "KEY", "KEY", kFirst, 0, ""},
      {"KEY= at the end", "KEY=", "KEY", kFirst, 0, ""},
      {"blank value is empty", "KEY=   \n", "KEY", kFirst, 1, ""},
      {"two quotes are empty", "KEY=\"\"\n", "KEY", kFirst, 1, ""},
      {"comments never match", "#KEY=1\n;KEY=2\n", "KEY", kFirst, 0, ""},
      {"blank before # is no comment", " #KEY=1\n", "KEY", kFirst, 0, ""},
      {"first occurrence", "KEY=1\nKEY=22\n", "KEY", kFirst, 2, "1"},
      {"last occurrence", "KEY=1\nKEY=22\n", "KEY", kLast, 3, "22"},
      {"last passes over KEY=", "KEY=1\nKEY=\nKEY=22\n", "KEY", kLast, 3, "22"},
      {"last keeps earlier value", "KEY=1\nKEY=\n", "KEY", kLast, 2, "1"},
      {"last passes over bare KEY", "KEY=1\nKEY\n", "KEY", kLast, 2, "1"},
      {"other flag bits ignored", "KEY=1\nKEY=22\n", "KEY", 2, 2, "1"},
      {"no final newline", "A=1\nKEY=last", "KEY", kFirst, 5, "last"},
      {"CRLF line", "KEY=v\r\n", "KEY", kFirst, 2, "v"},
      {"sections do not scope keys", "[s1]\nA=1\n[KEY]\nKEY=2\n", "KEY", kFirst, 2, "2"},
      {"prefix is no match", "KEYS=1\nKEY=2\n", "KEY", kFirst, 2, "2"},
      {"empty file", "", "KEY", kFirst, 0, ""},
      {"long line", "A=" + long_value + "\nKEY=" + long_value + "\n", "KEY", kFirst, 10001,
       long_value},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(scratch::Write(path, c.content));
    // Filled with '@' so that a miss can be seen to have written nothing.
    std::vector<char> buf(20000, '@');
    ClearError();
    EXPECT_EQ(QUELBFileGetKeyValue(path.c_str(), c.key, buf.data(), int(buf.size()), c.flags),
              c.want);
    if (c.want > 0) {
      EXPECT_EQ(std::string(buf.data()), c.value);
      EXPECT_EQ(QUELBErrGet(), 0);
    } else {
      EXPECT_EQ(buf[0], '@');
      EXPECT_EQ(QUELBErrGet(), 0x2000);
      EXPECT_STREQ(QUELBErrFileText(), "file_get_key_value.c");
    }
    // The size query agrees and copies nothing.
    EXPECT_EQ(QUELBFileGetKeyValue(path.c_str(), c.key, nullptr, 0, c.flags), c.want);
  }
}

// The value's size with its NUL must fit cb, so "abcd" needs 5. With cb 4 and the last occurrence,
// the call fails with 0x0100 after "1", the earlier occurrence, was already copied, so a refused
// read can leave an earlier value in the buffer. With the first occurrence, cb 1 cannot hold "1",
// and the buffer stays untouched.
TEST(FileGetKeyValue, BufferSizes) {
  scratch::Dir dir;
  const std::string path = dir / "conf";
  ASSERT_TRUE(scratch::Write(path, "KEY=1\nKEY=abcd\n"));
  struct Case {
    const char *label;
    int flags;
    int cb;
    int want;
    int code;
    std::string buf_after;
  } cases[] = {
      {"value of cb-1 bytes fits", kLast, 5, 5, 0, "abcd"},
      {"one byte more is refused", kLast, 4, -1, 0x0100, "1"},  // the earlier value stays
      {"first fits in 2", kFirst, 2, 2, 0, "1"},
      {"first refused in 1", kFirst, 1, -1, 0x0100, "@@@@@@@@"},
      {"negative size with a buffer", kFirst, -1, -1, 0x0100, "@@@@@@@@"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    char buf[9] = "@@@@@@@@";
    ClearError();
    EXPECT_EQ(QUELBFileGetKeyValue(path.c_str(), "KEY", buf, c.cb, c.flags), c.want);
    EXPECT_EQ(QUELBErrGet(), c.code);
    EXPECT_STREQ(buf, c.buf_after.c_str());
  }
  // A null buffer with size 0 asks only for the size: 5 for "abcd", with no error set.
  ClearError();
  EXPECT_EQ(QUELBFileGetKeyValue(path.c_str(), "KEY", nullptr, 0, kLast), 5);
  EXPECT_EQ(QUELBErrGet(), 0);
}

// A null buffer with a non-zero size is refused like the null arguments and the negative flags,
// and a file that cannot be opened gives 0x0900; every error names file_get_key_value.c.
TEST(FileGetKeyValue, BadArgumentsAndUnopenableFiles) {
  scratch::Dir dir;
  const std::string path = dir / "conf";
  ASSERT_TRUE(scratch::Write(path, "KEY=1\n"));
  char buf[8];
  struct Case {
    const char *label;
    const char *path;
    const char *key;
    char *buf;
    int cb;
    int flags;
    int code;
  } cases[] = {
      {"negative flags", path.c_str(), "KEY", buf, 8, -1, 0x0D00},
      {"null path", nullptr, "KEY", buf, 8, 0, 0x0D00},
      {"null key", path.c_str(), nullptr, buf, 8, 0, 0x0D00},
      {"null buffer with a size", path.c_str(), "KEY", nullptr, 8, 0, 0x0D00},
      {"missing file", "/var/tmp/does-not-exist/conf", "KEY", buf, 8, 0, 0x0900},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ClearError();
    EXPECT_EQ(QUELBFileGetKeyValue(c.path, c.key, c.buf, c.cb, c.flags), -1);
    EXPECT_EQ(QUELBErrGet(), c.code);
    EXPECT_STREQ(QUELBErrFileText(), "file_get_key_value.c");
  }
}

// ---------------------------------------------------------------------------
// Rewriting

constexpr const char kQuoted[] = "%s=\"%s\"\n";

// With a null format, a line is written as key, '=', value and a newline. In an existing file
// every other line stays byte for byte. The first occurrence is replaced, keeping its key text
// before '=' as written; later occurrences outside comments are dropped, and a missing final
// newline is added before an appended line. A caller's format is used as given, so "%s:%s" leaves
// no newline, and the value is passed to it as an argument, never read as a format.
TEST(FileSetKeyValue, RewritesByteExact) {
  scratch::Dir dir;
  const std::string path = dir / "conf";
  const std::string long_line = "LONG=" + std::string(9000, 'x') + "\n";
  struct Case {
    const char *label;
    bool exists;
    std::string before;
    const char *key;
    const char *value;
    const char *fmt;
    std::string after;
    const char *read_back;  // the value read back for key, null: not checked
  } cases[] = {
      {"missing file is created", false, "", "B", "2", nullptr, "B=2\n", "2"},
      {"created with the caller's format", false, "", "extramsg", "a b", kQuoted,
       "extramsg=\"a b\"\n", "a b"},
      {"created without a newline", false, "", "B", "2", "%s:%s", "B:2", nullptr},
      {"append after a line without newline", true, "A=1", "B", "2", nullptr, "A=1\nB=2\n", "2"},
      {"append after a full line", true, "A=1\n", "B", "2", nullptr, "A=1\nB=2\n", "2"},
      {"empty file", true, "", "B", "2", nullptr, "B=2\n", "2"},
      {"appended format without newline", true, "A=1", "B", "2", "%s:%s", "A=1\nB:2", nullptr},
      {"key text kept as written", true, "KEY = 1\n", "KEY", "2", nullptr, "KEY =2\n", "2"},
      {"quoted key kept", true, "\"KEY\"=\"1\"\n", "KEY", "2", kQuoted, "\"KEY\"=\"2\"\n", "2"},
      {"first occurrence replaced, later ones dropped", true,
       "# KEY=0\nKEY=1\n[sec]\nOTHER=x\n  KEY=2\n;KEY=3\nKEY=4", "KEY", "new", nullptr,
       "# KEY=0\nKEY=new\n[sec]\nOTHER=x\n;KEY=3\n", "new"},
      {"matching last line without newline", true, "A=1\nKEY=1", "KEY", "2", nullptr,
       "A=1\nKEY=2\n", "2"},
      {"other lines byte for byte", true, "\r\n \t\nA = \"x\" \r\n" + long_line + "KEY=1\n", "KEY",
       "2", nullptr, "\r\n \t\nA = \"x\" \r\n" + long_line + "KEY=2\n", "2"},
      {"value is not a format", true, "KEY=1\n", "KEY", "100%s%n", nullptr, "KEY=100%s%n\n",
       "100%s%n"},
      {"KEY= gets its value", true, "KEY=\nA=1\n", "KEY", "2", nullptr, "KEY=2\nA=1\n", "2"},
      // A line whose key is not ended by '=' has no key text to keep: it is
      // written from the key argument, so the value reads back.
      {"bare KEY", true, "A=1\nKEY\nB=2\n", "KEY", "3", nullptr, "A=1\nKEY=3\nB=2\n", "3"},
      {"bare KEY at the end", true, "A=1\nKEY", "KEY", "3", nullptr, "A=1\nKEY=3\n", "3"},
      {"=KEY=value", true, "=KEY=1\n", "KEY", "3", nullptr, "KEY=3\n", "3"},
      {"=KEY", true, "=KEY\n", "KEY", "3", kQuoted, "KEY=\"3\"\n", "3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with no file, so cases with exists false test creation.
    unlink(path.c_str());
    if (c.exists) {
      ASSERT_TRUE(scratch::Write(path, c.before, 0640));
    }
    ClearError();
    EXPECT_EQ(QUELBFileSetKeyValue(path.c_str(), c.key, c.value, c.fmt), 1) << ErrText();
    EXPECT_EQ(QUELBErrGet(), 0);
    EXPECT_EQ(scratch::Read(path), c.after);
    // Only "conf" may be left in the directory, so no temporary file outlives the rewrite.
    EXPECT_EQ(scratch::Names(dir.path()), std::vector<std::string>{"conf"});
    // read_back is null where the written line is not in key=value form, such as "B:2".
    if (c.read_back) {
      char buf[64] = {};
      EXPECT_GT(QUELBFileGetKeyValue(path.c_str(), c.key, buf, sizeof buf, 0), 0);
      EXPECT_STREQ(buf, c.read_back);
    }
  }
}

// The rewrite puts a new file in place of the old one, so owner, group, every mode bit, set-ID and
// sticky bits included, and the regular-file type must be carried over; mode 0 and read-only 0444
// files are rewritten too. Changing the owner to 1234:5678 needs the privilege to chown.
TEST(FileSetKeyValue, KeepsOwnerGroupAndMode) {
  scratch::Dir dir;
  const std::string path = dir / "conf";
  const mode_t modes[] = {04755, 02750, 06711, 01777, 0600, 0444, 0};
  for (mode_t mode : modes) {
    SCOPED_TRACE(std::to_string(mode));
    ASSERT_TRUE(scratch::Write(path, "A=1\n", 0644));
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);  // after chown, which drops set-ID bits
    EXPECT_EQ(QUELBFileSetKeyValue(path.c_str(), "A", "2", nullptr), 1) << ErrText();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(scratch::Read(path), "A=2\n");
    unlink(path.c_str());
  }
}

// A created file gets the process's default permissions, as a plain open()
// would give it, not those of a private temporary file.
TEST(FileSetKeyValue, CreatedFileGetsDefaultPermissions) {
  // umask is changed inside the function that scratch::InChild runs. The created file must get
  // 0666 without the mask's bits: 022 gives 0644, 027 gives 0640 and 077 gives 0600.
  scratch::Dir dir;
  const std::string path = dir / "conf";
  for (mode_t mask : {022, 027, 077}) {
    SCOPED_TRACE(std::to_string(mask));
    EXPECT_EQ(scratch::InChild([&] {
                umask(mask);
                std::string errors;
                Check(errors, "result", QUELBFileSetKeyValue(path.c_str(), "A", "1", nullptr), 1);
                struct stat st;
                if (stat(path.c_str(), &st) != 0) return errors + "not created\n";
                Check(errors, "mode", int(st.st_mode & 07777), int(0666 & ~mask));
                return errors;
              }),
              "");
    unlink(path.c_str());
  }
}

// The other tests pass a null format freely. Here a null path, key or value is refused with 0x0D00
// from file_set_key_value.c, and no file is created.
TEST(FileSetKeyValue, BadArguments) {
  scratch::Dir dir;
  const std::string path = dir / "conf";
  struct Case {
    const char *label;
    const char *path;
    const char *key;
    const char *value;
  } cases[] = {
      {"null path", nullptr, "K", "v"},
      {"null key", path.c_str(), nullptr, "v"},
      {"null value", path.c_str(), "K", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ClearError();
    EXPECT_EQ(QUELBFileSetKeyValue(c.path, c.key, c.value, nullptr), -1);
    EXPECT_EQ(QUELBErrGet(), 0x0D00);
    EXPECT_STREQ(QUELBErrFileText(), "file_set_key_value.c");
  }
  EXPECT_TRUE(scratch::Names(dir.path()).empty());
}

// Something other than a regular file at the path is refused, left as it is,
// and never opened in a way that waits (a FIFO without a writer would block
// an open for reading forever).
TEST(FileSetKeyValue, RefusesWhatIsNotARegularFile) {
  // The link case's relative target "target.fifo" resolves beside the link, so stat on the path
  // reports a FIFO. After each refusal the path keeps its type, the directory holds the same
  // names, and nothing is created inside the target.
  scratch::Dir dir;
  const std::string path = dir / "target";
  struct Case {
    const char *label;
    mode_t type;
    bool (*make)(const std::string &);
  } cases[] = {
      {"directory", S_IFDIR, [](const std::string &p) { return mkdir(p.c_str(), 0755) == 0; }},
      {"FIFO", S_IFIFO, [](const std::string &p) { return mkfifo(p.c_str(), 0666) == 0; }},
      {"character device", S_IFCHR,
       [](const std::string &p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
      {"link to a FIFO", S_IFIFO,
       [](const std::string &p) {
         return mkfifo((p + ".fifo").c_str(), 0666) == 0 && symlink("target.fifo", p.c_str()) == 0;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.make(path)) << strerror(errno);
    const auto names = scratch::Names(dir.path());
    EXPECT_EQ(scratch::InChild(
                  [&] {
                    std::string errors;
                    ClearError();
                    Check(errors, "result", QUELBFileSetKeyValue(path.c_str(), "KEY", "1", nullptr),
                          -1);
                    Check(errors, "code", QUELBErrGet(), 0x0900);
                    return errors;
                  },
                  5),
              "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(scratch::Names(dir.path()), names);
    EXPECT_TRUE(scratch::Names(path).empty());
    // rmdir removes the directory case and unlink the others; the FIFO behind the link is removed
    // separately.
    if (rmdir(path.c_str()) != 0) unlink(path.c_str());
    unlink((path + ".fifo").c_str());
  }
}

// An existing file that cannot be read is not taken for a missing one: it is
// refused and stays as it is (a write-only file would otherwise be truncated
// and recreated).
TEST(FileSetKeyValue, UnreadableFileIsLeftAlone) {
  // With the directory writable by all, only the file's mode, 0200 for its owner 65534, keeps the
  // file from being read. The refusal, 0x0900, must leave both the content and the directory's
  // names unchanged.
  scratch::Dir dir;
  const std::string path = dir / "conf";
  const uid_t nobody = 65534;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_TRUE(scratch::Write(path, "A=1\nKEY=1\n", 0644));
  ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  EXPECT_EQ(scratch::InChild([&] {
              // Supplementary groups and the group IDs are dropped before the user IDs, because
              // once the process is no longer root the group calls would be refused.
              if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                  setresuid(nobody, nobody, nobody) != 0)
                return std::string("cannot drop privileges");
              std::string errors;
              ClearError();
              Check(errors, "result", QUELBFileSetKeyValue(path.c_str(), "KEY", "2", nullptr), -1);
              Check(errors, "code", QUELBErrGet(), 0x0900);
              return errors;
            }),
            "");
  EXPECT_EQ(scratch::Read(path), "A=1\nKEY=1\n");
  EXPECT_EQ(scratch::Names(dir.path()), std::vector<std::string>{"conf"});
}

// The rename over a mount point fails: the target keeps its content and no
// temporary file stays behind.
TEST(FileSetKeyValue, FailedRenameLeavesTargetAndNoTemporary) {
  // After scratch::PrivateMounts, the file is bind-mounted onto itself, so renaming another file
  // onto that path fails. The rewrite then returns -1 with 0x2800; inside the child and again
  // after it, the file holds its old content and no temporary file is left.
  scratch::Dir dir;
  const std::string path = dir / "conf";
  ASSERT_TRUE(scratch::Write(path, "KEY=1\n"));
  EXPECT_EQ(scratch::InChild([&] {
              std::string errors = scratch::PrivateMounts();
              if (!errors.empty()) return errors;
              if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return std::string("bind mount: ") + strerror(errno);
              ClearError();
              Check(errors, "result", QUELBFileSetKeyValue(path.c_str(), "KEY", "2", nullptr), -1);
              Check(errors, "code", QUELBErrGet(), 0x2800);
              Check(errors, "file", std::string(QUELBErrFileText()), "file_set_key_value.c");
              Check(errors, "content", scratch::Read(path), "KEY=1\n");
              Check(errors, "names", scratch::Names(dir.path()).size(), 1u);
              return errors;
            }),
            "");
  EXPECT_EQ(scratch::Read(path), "KEY=1\n");
  EXPECT_EQ(scratch::Names(dir.path()), std::vector<std::string>{"conf"});
}

// A 64 KiB tmpfs gets conf and is then remounted read-only. Rewriting the existing file and
// creating a missing one both fail with 0x0900, and for the missing row scratch::Read is expected
// to give "<missing>".
TEST(FileSetKeyValue, ReadOnlyFileSystem) {
  scratch::Dir dir;
  const std::string mnt = dir / "ro";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  EXPECT_EQ(scratch::InChild([&] {
              std::string errors = scratch::PrivateMounts();
              if (!errors.empty()) return errors;
              if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
                return std::string("mount tmpfs: ") + strerror(errno);
              if (!scratch::Write(mnt + "/conf", "KEY=1\n")) return std::string("write");
              if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return std::string("remount ro: ") + strerror(errno);
              struct Case {
                const char *name;
                const char *content;
              } cases[] = {{"conf", "KEY=1\n"}, {"missing", "<missing>"}};
              for (const auto &c : cases) {
                const std::string p = mnt + "/" + c.name;
                ClearError();
                Check(errors, c.name, QUELBFileSetKeyValue(p.c_str(), "KEY", "2", nullptr), -1);
                Check(errors, c.name, QUELBErrGet(), 0x0900);
                Check(errors, c.name, scratch::Read(p), c.content);
              }
              Check(errors, "names", scratch::Names(mnt).size(), 1u);
              return errors;
            }),
            "");
}

// A full file system: writing the new content fails. The old file stays, a
// file that did not exist is not left behind half-made, and no temporary
// file remains.
TEST(FileSetKeyValue, FullFileSystemLeavesNothingBehind) {
  // The 16 KiB tmpfs is filled with whole 4096-byte blocks and then with single bytes until write
  // fails, so no space is left for new content. The rewrite and the creation both fail with
  // 0x0B00: conf keeps its content, the missing file is not made, and only conf and filler remain.
  scratch::Dir dir;
  const std::string mnt = dir / "full";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  EXPECT_EQ(scratch::InChild([&] {
              std::string errors = scratch::PrivateMounts();
              if (!errors.empty()) return errors;
              if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
                return std::string("mount tmpfs: ") + strerror(errno);
              if (!scratch::Write(mnt + "/conf", "KEY=1\n")) return std::string("write");
              const int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
              static const char block[4096] = {};
              while (write(fd, block, sizeof block) > 0) {
              }
              while (write(fd, block, 1) > 0) {
              }
              close(fd);
              struct Case {
                const char *name;
                const char *content;
              } cases[] = {{"conf", "KEY=1\n"}, {"missing", "<missing>"}};
              for (const auto &c : cases) {
                const std::string p = mnt + "/" + c.name;
                ClearError();
                Check(errors, c.name, QUELBFileSetKeyValue(p.c_str(), "KEY", "2", nullptr), -1);
                Check(errors, c.name, QUELBErrGet(), 0x0B00);
                Check(errors, c.name, scratch::Read(p), c.content);
              }
              const std::vector<std::string> want = {"conf", "filler"};
              if (scratch::Names(mnt) != want) errors += "stray files left\n";
              return errors;
            }),
            "");
}

// "<path>.XXXXXX" must fit the 4096-byte name buffer; a cut template would
// make the temporary file somewhere else than beside its target.
TEST(FileSetKeyValue, TemplateThatDoesNotFitIsRefused) {
  // Directories with 200-byte names are nested until the path reaches 3800 bytes, and each file
  // name ends in "XXXXXX" so that a template cut short would still end like one. A 4095-byte path
  // plus ".XXXXXX" and its NUL needs 4103 bytes, and at 4089 bytes it needs 4097, one more than
  // the buffer; both are refused with 0x0900, as is a missing file at 4090, which is then not
  // created.
  scratch::Dir dir;
  std::string deep = dir.path();
  while (deep.size() < 3800) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << strerror(errno);
  }
  struct Case {
    const char *label;
    size_t length;
    bool exists;
  } cases[] = {
      {"longest path, name ending in XXXXXX", 4095, true},
      {"seven bytes short", 4089, true},
      {"missing file", 4090, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = deep + "/";
    // Pads with 'f' to six bytes short of the wanted length, then adds "XXXXXX".
    path += std::string(c.length - path.size() - 6, 'f') + "XXXXXX";
    ASSERT_EQ(path.size(), c.length);
    if (c.exists) {
      ASSERT_TRUE(scratch::Write(path, "KEY=1\n"));
    }
    ClearError();
    EXPECT_EQ(QUELBFileSetKeyValue(path.c_str(), "KEY", "2", nullptr), -1);
    EXPECT_EQ(QUELBErrGet(), 0x0900);
    EXPECT_EQ(scratch::Read(path), c.exists ? "KEY=1\n" : "<missing>");
    EXPECT_EQ(scratch::Names(deep).size(), c.exists ? 1u : 0u);
    unlink(path.c_str());
  }
}

// ---------------------------------------------------------------------------
// Comparing and touching (the cases that log run in the sandbox appliance,
// whose "/dev/log" the test reads)

TEST(FileCheckKeyValue, ComparesIgnoringCase) {
  // Values are compared without regard to case, whole, and after their quotes and blanks are
  // removed, so "ye" does not match YES; the first occurrence counts. A key with no value, as
  // "D=", gives the caller's missing value, as an absent key does; equal values give 1 and unequal
  // ones 0.
  scratch::Dir dir;
  const std::string path = dir / "conf";
  ASSERT_TRUE(scratch::Write(path, "A=YES\nB=no\nC=yes\nC=no\nD=\nE=\"Yes\"\n"));
  struct Case {
    const char *key;
    const char *expected;
    int missing;
    int want;
  } cases[] = {
      {"A", "yes", 0, 1}, {"B", "yes", 0, 0}, {"C", "YES", 0, 1},  // first occurrence
      {"D", "", 7, 7},                                             // no value: missing
      {"E", "yes", 0, 1}, {"Z", "yes", 0, 0}, {"Z", "yes", 7, 7}, {"A", "ye", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + c.expected);
    EXPECT_EQ(QUELBFileCheckKeyValue(path.c_str(), c.key, c.expected, c.missing), c.want);
  }
  // i picks which of the three arguments is null. Each gives 0 with 0x0D00, not the missing value
  // 1 that was passed.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ClearError();
    EXPECT_EQ(QUELBFileCheckKeyValue(i == 0 ? nullptr : path.c_str(), i == 1 ? nullptr : "A",
                                     i == 2 ? nullptr : "yes", 1),
              0);
    EXPECT_EQ(QUELBErrGet(), 0x0D00);
    EXPECT_STREQ(QUELBErrFileText(), "file_check_key_value.c");
  }
}

// Touch neither truncates an existing file nor updates its times: the content and the
// 1000000000-second modification time stay. A link to the file also gives 0 and stays a link. A
// new file is made empty and regular, with 0666 less the umask 022, that is 0644.
TEST(FileTouch, CreatesMissingAndLeavesRegularFilesAlone) {
  scratch::Dir dir;
  const std::string file = dir / "file";
  ASSERT_TRUE(scratch::Write(file, "content"));
  // Both times are set far in the past, so any update by touch would show in st_mtim.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);

  EXPECT_EQ(QUELBFileTouch(file.c_str()), 0);
  EXPECT_EQ(QUELBFileTouch((dir / "link").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(scratch::Read(file), "content");
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  EXPECT_EQ(scratch::InChild([&] {
              umask(022);
              std::string errors;
              Check(errors, "result", QUELBFileTouch((dir / "new").c_str()), 0);
              struct stat st;
              if (lstat((dir / "new").c_str(), &st) != 0) return errors + "not created\n";
              Check(errors, "regular", S_ISREG(st.st_mode), true);
              Check(errors, "mode", int(st.st_mode & 07777), 0644);
              Check(errors, "size", st.st_size, 0);
              return errors;
            }),
            "");
}

// An unreadable file is an expected miss, logged at LOG_DEBUG with the
// reader's error; a missing key is not logged at all.
TEST(FileCheckKeyValue, UnreadableFileIsLoggedAtDebug) {
  // A missing file, and a 512-byte value that fails with 0x0100 (the code a too-small buffer gave
  // above), both give 0, not the missing value 5, with one LOG_DEBUG line naming the reader's
  // error. A missing key gives 5 and a found value 1, with nothing logged. In the expected text,
  // '#' stands where the logged text has line numbers.
  sandbox::Appliance a;
  a.AddFile("/etc.defaults/conf", "KEY=yes\nBIG=" + std::string(512, 'y') + "\n");
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      const char *path;
      const char *key;
      int missing;
      int want;
      const char *code;  // of the LOG_DEBUG line, null: nothing logged
    } cases[] = {
        {"missing file", "/etc.defaults/none", "KEY", 5, 0, "0x0900"},
        {"value of 512 bytes", "/etc.defaults/conf", "BIG", 5, 0, "0x0100"},
        {"missing key", "/etc.defaults/conf", "NONE", 5, 5, nullptr},
        {"found", "/etc.defaults/conf", "KEY", 5, 1, nullptr},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      // The mark limits the records to those logged during this case.
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(QUELBFileCheckKeyValue(c.path, c.key, "yes", c.missing), c.want);
      const auto records = sandbox::SyslogSince(mark);
      if (!c.code) {
        EXPECT_TRUE(records.empty()) << AllLogs();
        continue;
      }
      ASSERT_EQ(records.size(), 1u) << AllLogs();
      EXPECT_EQ(records[0].priority, LOG_USER | LOG_DEBUG);
      EXPECT_TRUE(logmatch::Matches(
          records[0].text, "file_check_key_value.c:# QUELBFileGetKeyValue(" + std::string(c.key) +
                               ") failed [" + c.code + " file_get_key_value.c:#]"))
          << records[0].text;
    }
  });
}

// Touch never truncates, never waits on a FIFO, never creates the target of
// a symbolic link; what it cannot touch is logged.
TEST(FileTouch, FailuresAreLoggedAndNeverBlock) {
  // Each path fails with -1 and one LOG_ERR line with the strerror text. A directory gives "Is a
  // directory"; a FIFO without a reader gives "No such device or address", the error a
  // non-blocking write-only open of such a FIFO returns. Both links give "Too many levels of
  // symbolic links", the error of an open that refuses to follow a final link. Each path keeps its
  // kind, the dangling link's target is not created, and a null path logs "Bad parameters" with
  // 0x0D00.
  sandbox::Appliance a;
  a.timeout_seconds = 30;
  a.AddDir("/tmp/dir")
      .AddFifo("/tmp/fifo")
      .AddSymlink("/tmp/dangling", "/etc.defaults/victim")
      .AddSymlink("/tmp/dirlink", "/tmp/dir");
  sandbox::Run(a, [] {
    struct Case {
      const char *path;
      const char *error;  // strerror text in the log line
      const char *kind_after;
    } cases[] = {
        {"/tmp/dir", "Is a directory", "dir"},
        {"/tmp/fifo", "No such device or address", "fifo"},  // no reader: never waits
        {"/tmp/dangling", "Too many levels of symbolic links", "link"},
        {"/tmp/dirlink", "Too many levels of symbolic links", "link"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(QUELBFileTouch(c.path), -1);
      EXPECT_EQ(CountLogs(LOG_ERR, "file_touch.c:# file exist: " + std::string(c.path) +
                                       ", errno=" + c.error),
                1)
          << AllLogs();
      struct stat st;
      ASSERT_EQ(lstat(c.path, &st), 0);
      const char *kind = S_ISDIR(st.st_mode)    ? "dir"
                         : S_ISFIFO(st.st_mode) ? "fifo"
                         : S_ISLNK(st.st_mode)  ? "link"
                                                : "other";
      EXPECT_STREQ(kind, c.kind_after);
    }
    EXPECT_FALSE(sandbox::Exists("/etc.defaults/victim"));

    ClearError();
    EXPECT_EQ(QUELBFileTouch(nullptr), -1);
    EXPECT_EQ(QUELBErrGet(), 0x0D00);
    EXPECT_STREQ(QUELBErrFileText(), "file_touch.c");
    EXPECT_EQ(CountLogs(LOG_ERR, "file_touch.c:# Bad parameters"), 1) << AllLogs();
  });
}

// A FIFO with a reader is opened and closed, nothing is written to it.
TEST(FileTouch, OpenFifoGetsNothing) {
  sandbox::Appliance a;
  a.timeout_seconds = 30;
  a.AddFifo("/tmp/fifo");
  sandbox::Run(a, [] {
    // The reader is opened first, and non-blocking, so touch's open finds a reader and does not
    // wait for one.
    const int reader = open("/tmp/fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(QUELBFileTouch("/tmp/fifo"), 0);
    char c;
    // read returns 0, end of file, only because no writer is left and nothing was written.
    EXPECT_EQ(read(reader, &c, 1), 0);  // end of file: the writer came and went
    close(reader);
    EXPECT_EQ(sandbox::Syslog().size(), 0u) << AllLogs();
  });
}

}  // namespace
