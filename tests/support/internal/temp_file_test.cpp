// The atomic rewrite's last step: once the new file has been renamed over its
// target, a directory that cannot be synced is logged, not reported as a
// failed rewrite. fsync is replaced for this program and fails on request,
// for directories or for plain files, as a disk error would make it.
#include "support/internal/temp_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/file.h"
#include "support/servicecfg.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/log_match.h"
#include "tests/support/scratch.h"

namespace {

enum class FsyncFault { kNone, kDirectories, kFiles };
std::atomic<FsyncFault> g_fault{FsyncFault::kNone};

}  // namespace

extern "C" int fsync(int fd) {
  const FsyncFault fault = g_fault;
  struct stat st;
  if (fault != FsyncFault::kNone && fstat(fd, &st) == 0 &&
      (fault == FsyncFault::kDirectories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

std::string LastError() {
  char buf[64];
  snprintf(buf, sizeof buf, "0x%04X %s", QUELBErrGet(), QUELBErrFileText());
  return buf;
}

// One caller of the atomic rewrite: writes `value` into the file at path.
struct Writer {
  const char *label;
  const char *logName;
  std::function<int(const std::string &path)> write;
  const char *before;  // the target's content before the call; null: no file
  const char *after;   // the target's content once rewritten
  int ok;              // the call's result on success
};

const std::vector<Writer> &Writers() {
  static const std::vector<Writer> writers = {
      {"key=value rewrite", "file_set_key_value.c",
       [](const std::string &p) { return QUELBFileSetKeyValue(p.c_str(), "k", "new", nullptr); },
       "a=1\nk=old\n", "a=1\nk=new\n", 1},
      {"key=value file created", "file_set_key_value.c",
       [](const std::string &p) { return QUELBFileSetKeyValue(p.c_str(), "k", "new", nullptr); },
       nullptr, "k=new\n", 1},
      {"service configuration", "servicecfg_root_object_set.c",
       [](const std::string &p) {
         json_object *obj = json_tokener_parse(R"({"n": 2})");
         const int r = ServiceCfgRootObjectWrite(p.c_str(), obj);
         json_object_put(obj);
         return r;
       },
       R"({"n": 1})", "{\n  \"n\":2\n}", 0},
  };
  return writers;
}

constexpr char kTarget[] = "/run/data/target";

// Runs the writer in a fresh appliance (its target as `before` says), with
// fsync failing as `fault` says during the call; then `check` with the
// call's result and the syslog mark taken before it.
void WriteWithFault(const Writer &w, FsyncFault fault,
                    const std::function<void(int result, size_t mark)> &check) {
  sandbox::Appliance a;
  if (w.before) a.AddFile(kTarget, w.before);
  a.AddDir("/run/data");
  sandbox::Run(a, [&] {
    const size_t mark = sandbox::SyslogMark();
    QUELBErrSet(0, nullptr, 0);
    g_fault = fault;
    const int r = w.write(kTarget);
    g_fault = FsyncFault::kNone;
    check(r, mark);
  });
}

// The rename has happened: the target holds the new content, so the call
// succeeds whatever the directory's sync says afterwards; the failed sync is
// logged under the caller's name.
TEST(TempFileCommit, DirectorySyncFailureAfterTheRenameIsLoggedNotFailed) {
  for (const Writer &w : Writers()) {
    SCOPED_TRACE(w.label);
    WriteWithFault(w, FsyncFault::kDirectories, [&w](int r, size_t mark) {
      EXPECT_EQ(r, w.ok);
      EXPECT_EQ(LastError(), "0x0000 (null)");
      EXPECT_EQ(sandbox::ReadFile(kTarget), w.after);
      EXPECT_EQ(scratch::Names("/run/data"), std::vector<std::string>{"target"});
      sandbox::SyslogSync();
      const auto records = sandbox::SyslogSince(mark);
      ASSERT_EQ(records.size(), 1u) << logmatch::AllLogs();
      EXPECT_EQ(records[0].priority, LOG_USER | LOG_ERR);
      EXPECT_TRUE(logmatch::Matches(
          records[0].text, std::string(w.logName) +
                               ":# fsync of the directory failed after the rename to " + kTarget +
                               ", Input/output error"))
          << records[0].text;
    });
  }
}

// Before the rename nothing has changed: a file whose content cannot be
// synced is a failure, and the target keeps its old content.
TEST(TempFileCommit, ContentSyncFailureBeforeTheRenameFails) {
  for (const Writer &w : Writers()) {
    SCOPED_TRACE(w.label);
    WriteWithFault(w, FsyncFault::kFiles, [&w](int r, size_t) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(LastError(), "0x0B00 " + std::string(w.logName));
      if (w.before) {
        EXPECT_EQ(sandbox::ReadFile(kTarget), w.before);
        EXPECT_EQ(scratch::Names("/run/data"), std::vector<std::string>{"target"});
      } else {
        EXPECT_EQ(scratch::Names("/run/data"), std::vector<std::string>{});
      }
    });
  }
}

}  // namespace
