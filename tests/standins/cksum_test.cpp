// The stand-in for the appliance's "/usr/bin/cksum", in the sandbox where it
// is installed: the "-o 3" CRC and output format, its refusals, and the
// control file that the fault tests use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

constexpr char kTool[] = "/usr/bin/cksum";
constexpr char kControl[] = "/tmp/.cksum-standin";

Appliance WithTool() {
  Appliance a;
  a.AddStandin(kTool, "cksum")
      .AddFile("/run/empty", "")
      .AddFile("/run/digits", "123456789")
      .AddFile("/run/hello", "hello\n");
  return a;
}

RunResult Tool(std::vector<std::string> args, const std::string &input = "") {
  sandbox::RunOptions options;
  options.trace = false;
  if (!input.empty()) {
    EXPECT_TRUE(sandbox::WriteFile("/run/stdin", input));
    args.insert(args.begin(), {"/bin/sh", "-c", std::string(kTool) + " \"$@\" < /run/stdin", "sh"});
    return sandbox::Execute(args, options);
  }
  args.insert(args.begin(), kTool);
  return sandbox::Execute(args, options);
}

// A call that sums: its arguments, its standard input, what it prints.
struct Sum {
  std::vector<std::string> args;
  std::string input;
  std::string out;
};

void ExpectSums(const std::vector<Sum> &cases) {
  for (const Sum &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Tool(c.args, c.input);
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(r.stdout_text, c.out) << r;
    EXPECT_EQ(r.stderr_text, "") << r;
  }
}

TEST(CksumStandin, ReflectedCrc32) {
  sandbox::Run(WithTool(), [] {
    ExpectSums({
        {{"-o", "3", "/run/empty"}, "", "0 0 /run/empty\n"},
        {{"-o", "3", "/run/digits"}, "", "3421780262 9 /run/digits\n"},
        {{"-o", "3", "/run/hello"}, "", "909783072 6 /run/hello\n"},
        {{"-o3", "/run/hello", "/run/digits"},
         "",
         "909783072 6 /run/hello\n3421780262 9 /run/digits\n"},
        {{"-o", "3"}, "hello\n", "909783072 6\n"},
    });
  });
}

// Without -o, the POSIX cksum CRC (the values POSIX's cksum prints).
TEST(CksumStandin, PosixCrc) {
  sandbox::Run(WithTool(), [] {
    ExpectSums({
        {{"/run/empty"}, "", "4294967295 0 /run/empty\n"},
        {{"/run/digits"}, "", "930766865 9 /run/digits\n"},
        {{"/run/hello", "/run/digits"}, "", "3015617425 6 /run/hello\n930766865 9 /run/digits\n"},
        {{"--", "/run/hello"}, "", "3015617425 6 /run/hello\n"},
        {{}, "hello\n", "3015617425 6\n"},
    });
    // A length of more than one byte is appended in all its bytes.
    std::string big(70000, 'x');
    ASSERT_TRUE(sandbox::WriteFile("/run/big", big));
    RunResult r = Tool({"/run/big"});
    EXPECT_EQ(r.stdout_text, "4215398528 70000 /run/big\n") << r;
  });
}

TEST(CksumStandin, Refusals) {
  sandbox::Run(WithTool(), [] {
    struct Case {
      std::vector<std::string> args;
      std::string out;
    } cases[] = {
        {{"-o", "2", "/run/hello"}, ""},
        {{"-a", "/run/hello"}, ""},
        {{"-o"}, ""},
        // An unreadable file is reported; the others are still summed.
        {{"-o", "3", "/run/missing", "/run/hello"}, "909783072 6 /run/hello\n"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      RunResult r = Tool(c.args);
      EXPECT_EQ(r.exit_status, 1) << r;
      EXPECT_EQ(r.stdout_text, c.out) << r;
      EXPECT_NE(r.stderr_text, "") << r;
    }
  });
}

TEST(CksumStandin, ControlFile) {
  sandbox::Run(WithTool(), [] {
    struct Case {
      const char *control;
      int status;
      std::vector<std::string> outs;  // one per call
    } cases[] = {
        {"fail 2\n", 1, {"", "", "909783072 6 /run/hello\n"}},
        {"wrong 1\n", 0, {"909783073 6 /run/hello\n", "909783072 6 /run/hello\n"}},
        {"silent 1\n", 0, {"", "909783072 6 /run/hello\n"}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.control);
      ASSERT_TRUE(sandbox::WriteFile(kControl, std::string(c.control) + "log /run/args\n"));
      ASSERT_TRUE(sandbox::WriteFile("/run/args", ""));
      for (size_t i = 0; i < c.outs.size(); ++i) {
        SCOPED_TRACE(i);
        RunResult r = Tool({"-o", "3", "/run/hello"});
        EXPECT_EQ(r.exit_status, c.outs[i].empty() ? c.status : 0) << r;
        EXPECT_EQ(r.stdout_text, c.outs[i]) << r;
      }
      std::string log;
      for (size_t i = 0; i < c.outs.size(); ++i) log += "-o 3 /run/hello\n";
      EXPECT_EQ(sandbox::ReadFile("/run/args"), log);
    }
  });
}

}  // namespace
