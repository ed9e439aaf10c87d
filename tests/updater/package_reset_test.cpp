// The package-setting reset after a failed update, in the sandbox appliance:
// on installed build "7135" the entry "wym-upgrade" leaves the "custom" list
// of every package service; on any other build only a line is logged.
#include "updater/package_reset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "support/list.h"
#include "support/service.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/service_files.h"

namespace {

using servicefiles::ExpectLogs;
using servicefiles::Plain;
using servicefiles::RuntimePath;
using servicefiles::Service;
using Strings = std::vector<std::string>;

// A run-time file that is not pretty-printed, so that a rewrite shows.
constexpr char kUntouched[] = R"({"custom":["keep"],"pause":"no"})";

// The package services of the cases, and one that is no package.
void LayOutServices(sandbox::Appliance &a) {
  const std::optional<std::string> package = R"("yes")";
  Service("around")
      .Base({{"is_package", package}})
      .Runtime(R"({"custom": ["first", "wym-upgrade", "last"], "pause": "no"})")
      .LayOut(a);
  Service("only")
      .Base({{"is_package", package}})
      .Runtime(R"({"custom": ["wym-upgrade"]})")
      .LayOut(a);
  Service("frombase").Base({{"is_package", package}, {"custom", R"(["wym-upgrade"])"}}).LayOut(a);
  Service("without").Base({{"is_package", package}}).Runtime(kUntouched).LayOut(a);
  Service("system")
      .Base({{"is_package", R"("no")"}})
      .Runtime(R"({"custom": ["wym-upgrade"]})")
      .LayOut(a);
}

// The service's effective "custom" list.
Strings Custom(const char *service) {
  QUELB_LIST *list = QUELBListAlloc(512);
  EXPECT_EQ(VARKServiceCfgConfigInfoGet(service, 0x80, &list), 0) << service;
  const Strings out = servicefiles::Items(list);
  QUELBListFree(list);
  return out;
}

std::string RuntimeFile(const char *service) {
  return sandbox::ReadFile(RuntimePath(service)).value_or("<missing>");
}

TEST(PackageSettingReset, Build7135RemovesTheEntryFromPackageServices) {
  sandbox::Appliance a;
  a.SetVersion("buildnumber", "7135");
  LayOutServices(a);
  sandbox::Run(a, [] {
    const size_t mark = sandbox::SyslogMark();
    UPDTPackageSettingReset();
    ExpectLogs(mark, {"updater.c:# Start reset reason for v.7135 "});

    // The entries around it stay in their order; the file is rewritten
    // pretty-printed with mode 0644 and keeps its other keys.
    EXPECT_EQ(Custom("around"), (Strings{"first", "last"}));
    EXPECT_EQ(RuntimeFile("around"),
              "{\n  \"pause\":\"no\",\n  \"custom\":[\n    \"first\",\n    \"last\"\n  ]\n}");
    struct stat st;
    ASSERT_EQ(stat(RuntimePath("around").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644);

    // A list of only the entry loses the key.
    EXPECT_EQ(Custom("only"), Strings{});
    EXPECT_EQ(Plain(RuntimeFile("only")), "{}");

    // The entry comes from the base file: the run-time file holds an empty
    // list over it, so the base's entry does not show through.
    EXPECT_EQ(Custom("frombase"), Strings{});
    EXPECT_EQ(Plain(RuntimeFile("frombase")), R"({"custom":[]})");

    // A list without the entry, and a service that is no package, are not
    // rewritten.
    EXPECT_EQ(RuntimeFile("without"), kUntouched);
    EXPECT_EQ(Plain(RuntimeFile("system")), R"({"custom":["wym-upgrade"]})");
    EXPECT_EQ(Custom("system"), Strings{"wym-upgrade"});
  });
}

TEST(PackageSettingReset, OtherBuildsOnlyLog) {
  struct Case {
    const char *label;
    std::optional<std::string> build;  // nullopt: no "buildnumber" key
    std::string log;
  } cases[] = {
      {"another build", "7321", "updater.c:# No need to reset reason for v.7321 "},
      {"a build that only starts alike", "71350",
       "updater.c:# No need to reset reason for v.71350 "},
      {"no build number", std::nullopt, "updater.c:# No need to reset reason for v. "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    sandbox::Appliance a;
    a.SetVersion("majorversion", "6");
    if (c.build) a.SetVersion("buildnumber", *c.build);
    LayOutServices(a);
    sandbox::Run(a, [&c] {
      const size_t mark = sandbox::SyslogMark();
      UPDTPackageSettingReset();
      ExpectLogs(mark, {c.log});
      EXPECT_EQ(Custom("around"), (Strings{"first", "wym-upgrade", "last"}));
      EXPECT_EQ(Custom("frombase"), Strings{"wym-upgrade"});
      EXPECT_FALSE(sandbox::Exists(RuntimePath("frombase")));
      EXPECT_EQ(RuntimeFile("without"), kUntouched);
    });
  }
}

TEST(PackageSettingReset, UnreadableBuildNumberEndsTheStep) {
  sandbox::Appliance a;
  LayOutServices(a);
  sandbox::Run(a, [] {
    const size_t mark = sandbox::SyslogMark();
    UPDTPackageSettingReset();
    ExpectLogs(mark, {"updater.c:# Failed to get build number [0x0900 file_get_key_value.c:#]"});
    EXPECT_EQ(Custom("around"), (Strings{"first", "wym-upgrade", "last"}));
  });
}

// A service whose list cannot be written back is logged and passed over;
// the others are still reset.
TEST(PackageSettingReset, AServiceThatFailsIsLoggedAndSkipped) {
  sandbox::Appliance a;
  a.SetVersion("buildnumber", "7135");
  Service("blocked")
      .Base({{"is_package", R"("yes")"}, {"custom", R"(["wym-upgrade", "y"])"}})
      .LayOut(a);
  Service("around")
      .Base({{"is_package", R"("yes")"}})
      .Runtime(R"({"custom": ["wym-upgrade", "x"]})")
      .LayOut(a);
  // A directory with a file in it stands where the run-time file goes.
  a.AddFile(RuntimePath("blocked") + "/keep", "k");
  sandbox::Run(a, [] {
    const size_t mark = sandbox::SyslogMark();
    UPDTPackageSettingReset();
    ExpectLogs(mark,
               {"updater.c:# Start reset reason for v.7135 ",
                "updater.c:# Failed to reset blocked [0x2800 servicecfg_root_object_set.c:#]"});
    EXPECT_EQ(Custom("blocked"), (Strings{"wym-upgrade", "y"}));
    EXPECT_EQ(Custom("around"), Strings{"x"});
  });
}

}  // namespace
