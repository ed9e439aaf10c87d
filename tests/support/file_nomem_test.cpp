// key="value" reading when memory runs out: malloc and realloc are replaced
// for this program and fail on request (tests/support/alloc_fault.h).
#include "tests/support/alloc_fault.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "support/error.h"
#include "support/file.h"
#include "tests/support/scratch.h"

namespace {

// The reader copies each line (with its NUL) before it cuts out the key; a
// copy that cannot be made fails the read. Passing the line over would give
// another occurrence of the key, or none, as if it were the answer.
TEST(FileGetKeyValue, LineThatCannotBeCopiedFailsTheRead) {
  scratch::Dir dir("file_nomem_test");
  const std::string path = dir / "conf";
  struct Case {
    const char *label;
    std::string content;
    std::string failedLine;  // the line whose copy cannot be made
    int flags;
  } cases[] = {
      {"the key's only line", "other=\"1\"\nKEY=\"value\"\n", "KEY=\"value\"\n", 0},
      {"a line before the key", "first_and_longer=\"xx\"\nKEY=\"v\"\n",
       "first_and_longer=\"xx\"\n", 0},
      {"the last occurrence", "KEY=\"1\"\nKEY=\"second\"\n", "KEY=\"second\"\n", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(scratch::Write(path, c.content));
    char buf[64];
    QUELBErrSet(0, nullptr, 0);
    int result;
    int refused;
    {
      fault::FailAllocations nomem(c.failedLine.size() + 1);
      result = QUELBFileGetKeyValue(path.c_str(), "KEY", buf, sizeof buf, c.flags);
      refused = nomem.failed();
    }
    EXPECT_GE(refused, 1) << "the copy was never asked for";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(QUELBErrGet(), QUELB_ERR_OUT_OF_MEMORY);
    EXPECT_STREQ(QUELBErrFileText(), "file_get_key_value.c");
    // With memory the same file is read.
    EXPECT_GT(QUELBFileGetKeyValue(path.c_str(), "KEY", buf, sizeof buf, c.flags), 0);
  }
}

// A line that getline cannot hold for lack of memory is not the end of the
// file: the key may stand on it or after it, so the read fails instead of
// answering "not found". getline starts with 120 bytes and doubles, so a line
// of 200 characters asks for exactly 240.
TEST(FileGetKeyValue, LineThatCannotBeReadFailsTheRead) {
  scratch::Dir dir("file_nomem_test");
  const std::string path = dir / "conf";
  const std::string longLine = "# " + std::string(197, 'x') + "\n";
  ASSERT_EQ(longLine.size(), 200u);
  ASSERT_TRUE(scratch::Write(path, longLine + "KEY=\"value\"\n"));
  char buf[64];
  QUELBErrSet(0, nullptr, 0);
  int result;
  int refused;
  {
    fault::FailAllocations nomem(240);
    result = QUELBFileGetKeyValue(path.c_str(), "KEY", buf, sizeof buf, 0);
    refused = nomem.failed();
  }
  EXPECT_GE(refused, 1) << "getline never grew its buffer to 240 bytes";
  EXPECT_EQ(result, -1);
  EXPECT_EQ(QUELBErrGet(), QUELB_ERR_OUT_OF_MEMORY);
  EXPECT_STREQ(QUELBErrFileText(), "file_get_key_value.c");
  EXPECT_EQ(QUELBFileGetKeyValue(path.c_str(), "KEY", buf, sizeof buf, 0), 6);
  EXPECT_STREQ(buf, "value");
}

}  // namespace
