// The syslog lines of the process, pipe, credentials and lock-table
// functions, captured by the sandbox appliance's "/dev/log".
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/credentials.h"
#include "support/proc.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/proc_probe.h"

namespace {

// Records with exactly this priority whose text is "<file>:<line> <rest>".
int CountLines(const std::vector<sandbox::SyslogRecord> &records, int priority,
               const std::string &file, const std::string &rest) {
  int n = 0;
  for (const auto &r : records) n += r.priority == priority && probe::IsLogLine(r.text, file, rest);
  return n;
}

std::string Dump(const std::vector<sandbox::SyslogRecord> &records) {
  std::string s;
  // Each record becomes "<priority> text" on its own line, so LOG_USER | LOG_ERR (8 | 3) shows as
  // "<11> ...". It serves only as the message of a failed expectation.
  for (const auto &r : records) s += "<" + std::to_string(r.priority) + "> " + r.text + "\n";
  return s;
}

// Runs `body` in a forked child of the sandbox's body process, as an
// unprivileged user of its own with at most `nproc` processes.
void AsLimitedUser(rlim_t nproc, void (*body)()) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Gives the child a user id of its own in 61000..64999 (pid 4321 gives 61321), so RLIMIT_NPROC
    // counts only this child and its descendants.
    const uid_t uid = 61000 + getpid() % 4000;
    struct rlimit limit = {nproc, nproc};
    // Groups and group ids go first, while the child is still root; after setresuid they would be
    // refused. Any failed step ends the child with 2, which the parent sees as a nonzero status.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0 || setrlimit(RLIMIT_NPROC, &limit) != 0)
      _exit(2);
    // The body reports a failure with _exit(3); returning counts as success.
    body();
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  // A status of 0 means a normal exit with 0. A setup failure (exit 2) gives 512, and a body
  // failure (exit 3) gives 768.
  EXPECT_EQ(status, 0);
}

TEST(ProcSyslog, ForkFailuresAreLogged) {
  sandbox::Run(sandbox::Appliance(), [] {
    AsLimitedUser(0, [] {
      if (QUELBProcForkCloseIO() != -1) _exit(3);
    });
    // Room for the intermediate child of a detach, not for the grandchild.
    AsLimitedUser(2, [] {
      if (QUELBProcFork(QUELB_PROC_DAEMON) != -1) _exit(3);
    });
    sandbox::SyslogWaitQuiet();
    const auto records = sandbox::Syslog();
    EXPECT_EQ(CountLines(records, LOG_USER | LOG_ERR, "proc_fork_close_io.c",
                         "fork error, errno=Resource temporarily unavailable"),
              1)
        << Dump(records);
    EXPECT_EQ(CountLines(records, LOG_USER | LOG_ERR, "proc_fork.c",
                         "Failed to fork(). errno=[11/Resource temporarily unavailable]"),
              1)
        << Dump(records);
  });
}

TEST(CredentialsSyslog, RefusalsAreLoggedAtTheAuthorisationFacility) {
  sandbox::Run(sandbox::Appliance().AddFile("/srv/stray", "", 0755), [] {
    // User 54321 has no password entry, so looking up the owner of "/srv/stray" fails with "UID
    // not found".
    ASSERT_EQ(chown("/srv/stray", 54321, 0), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Every call must fail. Their order matches the first five expected lines.
      bool all_refused = !CredByNameCore("quelb-no-such-user", false) &&
                         !CredByNameCore(static_cast<const char *>(nullptr), true) &&
                         !CredByExecutableCore(static_cast<const char *>(nullptr), true) &&
                         !CredByExecutableCore("/nonexistent/program", false) &&
                         !CredByExecutableCore("/srv/stray", true);
      // Once permanently another user, neither groups nor root come back.
      bool switched = CredByNameCore("nobody", false);
      struct passwd entry = {};
      entry.pw_name = const_cast<char *>("daemon");
      entry.pw_uid = 1;
      entry.pw_gid = 1;
      // As nobody, the switch to "daemon" fails at initgroups with EPERM, and the three Reset
      // calls are refused.
      all_refused = all_refused && !CredByNameCore("daemon", false) &&
                    !ResetCredentials(false, entry) && !ResetCredentialsByName("daemon", true) &&
                    !ResetCredentialsByExecutable("/bin/sh", true);
      // The child exits with 0 only when every refusal and the switch behaved as expected.
      _exit(all_refused && switched ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    sandbox::SyslogWaitQuiet();
    const auto records = sandbox::Syslog();
    const std::vector<std::string> expected = {
        "ERROR: getpwnam(quelb-no-such-user) [Name not found]",
        "ERROR: name shall NOT be NULL",
        "ERROR: path shall NOT be NULL",
        "ERROR: stat(/nonexistent/program) [No such file or directory]",
        "ERROR: getpwuid(54321) [UID not found]",
        "ERROR: initgroups(daemon, 1) [Operation not permitted]",
        "ERROR: You shall not pass by ResetCredentials!",
        "ERROR: You shall not pass by ResetCredentialsByName!",
        "ERROR: You shall not pass by ResetCredentialsByExecutable!",
    };
    std::vector<std::string> texts;
    for (const auto &r : records) {
      // Keeps only the authorisation-facility errors, in the order they were logged.
      if (r.priority == (LOG_AUTH | LOG_ERR)) texts.push_back(r.text);
    }
    EXPECT_EQ(texts, expected) << Dump(records);
    // The size check also catches records logged at any other priority, which the filter above
    // dropped.
    EXPECT_EQ(records.size(), expected.size()) << Dump(records);
  });
}

}  // namespace
