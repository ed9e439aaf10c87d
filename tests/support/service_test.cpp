// Typed queries on the service configurations in the sandbox appliance: the
// string lists of the configuration types, read from the effective
// configuration and written back to the owning source file; single values;
// run keys and the enabled and package tests; the list of services.
#include "support/service.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/list.h"
#include "support/servicecfg.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/scratch.h"
#include "tests/support/service_files.h"

namespace {

using servicefiles::ClearError;
using servicefiles::ExpectLogs;
using servicefiles::Items;
using servicefiles::LastError;
using servicefiles::OverridePath;
using servicefiles::Plain;
using servicefiles::RuntimePath;
using servicefiles::Service;

// A list holding items.
QUELB_LIST *ListOf(const std::vector<std::string> &items) {
  QUELB_LIST *list = QUELBListAlloc(512);
  for (const auto &item : items) QUELBListPush(&list, item.c_str());
  return list;
}

// The type's list read for the service: its items, or nullopt when the read
// fails.
std::optional<std::vector<std::string>> Read(const char *service, int type,
                                             const std::vector<std::string> &before = {}) {
  QUELB_LIST *list = ListOf(before);
  const int r = VARKServiceCfgConfigInfoGet(service, type, &list);
  std::optional<std::vector<std::string>> out;
  if (r == 0) out = Items(list);
  QUELBListFree(list);
  return out;
}

int Write(const char *service, int type, const std::vector<std::string> &items) {
  QUELB_LIST *list = ListOf(items);
  const int r = VARKServiceCfgConfigInfoSet(service, type, list);
  QUELBListFree(list);
  return r;
}

// The file's JSON in plain form; "<missing>" when it does not exist.
std::string FileJson(const std::string &path) {
  const auto text = sandbox::ReadFile(path);
  return text ? Plain(*text) : "<missing>";
}

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Reading lists

TEST(ServiceCfgConfigInfoGet, ReadsTheTypesArrayOfTheEffectiveConfiguration) {
  sandbox::Appliance a;
  Service("svc")
      .Base({{"custom", R"(["a", "b", "a", 5])"},
             {"required_resource", R"({"volume": ["v1"], "share": ["s1"]})"},
             {"init_job_map", R"({"upstart": ["u"], "sysv": ["s"]})"}})
      .Override(R"({"request_service": ["r1", "r2"]})")
      .LayOut(a);
  Service("plain").Base({}).LayOut(a);
  Service("odd").Base({}).Override(R"({"required_resource": "x", "custom": "x"})").LayOut(a);
  Service("nobase").Runtime(R"({"custom": ["a"]})").LayOut(a);
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      const char *service;
      int type;
      Strings before;
      std::optional<Strings> want;  // nullopt: -1
      const char *error;            // when -1
    } cases[] = {
        {"strings once each, others skipped", "svc", 0x80, {}, Strings{"a", "b"}, nullptr},
        {"what the list holds is not added again", "svc", 0x80, {"b"}, Strings{"b", "a"}, nullptr},
        {"inside a parent", "svc", 0x2, {}, Strings{"s1"}, nullptr},
        {"upstart", "svc", 0x4, {}, Strings{"u"}, nullptr},
        {"from the override", "svc", 0x100, {}, Strings{"r1", "r2"}, nullptr},
        {"no top-level key", "plain", 0x80, {}, Strings{}, nullptr},
        {"no parent", "plain", 0x1, {}, Strings{}, nullptr},
        {"a key that is no array adds nothing", "odd", 0x80, {}, Strings{}, nullptr},
        {"a parent that is no object",
         "odd",
         0x1,
         {},
         std::nullopt,
         "0x4000 servicecfg_config_info_get.c"},
        {"two types at once", "svc", 0x3, {}, std::nullopt, "0x0D00 servicecfg_config_info_get.c"},
        {"no such type", "svc", 0x200, {}, std::nullopt, "0x0D00 servicecfg_config_info_get.c"},
        {"no base file", "nobase", 0x80, {}, std::nullopt, nullptr},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      ClearError();
      EXPECT_EQ(Read(c.service, c.type, c.before), c.want);
      if (c.error) {
        EXPECT_EQ(LastError(), c.error);
      }
    }
    QUELB_LIST *list = QUELBListAlloc(512);
    EXPECT_EQ(VARKServiceCfgConfigInfoGet(nullptr, 0x80, &list), -1);
    EXPECT_EQ(VARKServiceCfgConfigInfoGet("svc", 0x80, nullptr), -1);
    EXPECT_EQ(LastError(), "0x0D00 servicecfg_config_info_get.c");
    QUELBListFree(list);
  });
}

TEST(ServiceCfgListGetFromArray, CountsAndArguments) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    json_object *obj = json_tokener_parse(R"({"k": ["x", "y", "x"], "s": "x", "n": null})");
    QUELB_LIST *list = ListOf({"w"});
    EXPECT_EQ(VARKServiceCfgListGetFromArray(obj, "k", &list), 3);
    EXPECT_EQ(Items(list), (Strings{"w", "x", "y"}));
    EXPECT_EQ(VARKServiceCfgListGetFromArray(obj, "s", &list), 0);
    EXPECT_EQ(VARKServiceCfgListGetFromArray(obj, "n", &list), 0);
    EXPECT_EQ(VARKServiceCfgListGetFromArray(obj, "none", &list), 0);
    EXPECT_EQ(list->nItem, 3);
    ClearError();
    EXPECT_EQ(VARKServiceCfgListGetFromArray(nullptr, "k", &list), -1);
    EXPECT_EQ(VARKServiceCfgListGetFromArray(obj, nullptr, &list), -1);
    EXPECT_EQ(VARKServiceCfgListGetFromArray(obj, "k", nullptr), -1);
    EXPECT_EQ(LastError(), "0x0D00 servicecfg_list_get_from_array.c");
    QUELBListFree(list);
    json_object_put(obj);
  });
}

// An item that cannot be appended fails the read: a list that came back
// short would be written back short, losing the item.
TEST(ServiceCfgListGetFromArray, AFailedAppendFailsTheRead) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    json_object *obj = json_tokener_parse(R"({"k": ["x"]})");
    QUELB_LIST *list = QUELBListAlloc(512);
    // A list that claims to be too large to grow again: the next append
    // that needs room fails as if memory had run out, without allocating.
    const QUELB_LIST saved = *list;
    list->cbAlloc = 0x40000000 + 1;
    list->cbFree = 0;
    ClearError();
    EXPECT_EQ(VARKServiceCfgListGetFromArray(obj, "k", &list), -1);
    EXPECT_EQ(QUELBErrGet(), 0x0200);
    EXPECT_EQ(list->nItem, 0);
    *list = saved;
    QUELBListFree(list);
    json_object_put(obj);
  });
}

// ---------------------------------------------------------------------------
// Writing lists

TEST(ServiceCfgConfigInfoSet, WritesTheOwningSourceFile) {
  sandbox::Appliance a;
  Service("svc").Base({}).LayOut(a);
  Service("kept").Base({}).Runtime(R"({"pause": "no", "custom": ["old"]})").LayOut(a);
  sandbox::Run(a, [] {
    // A run-time file made, directory included; the file pretty-printed, 0644.
    EXPECT_EQ(Write("svc", 0x80, {"a", "b"}), 0);
    EXPECT_EQ(sandbox::ReadFile(RuntimePath("svc")),
              std::string("{\n  \"custom\":[\n    \"a\",\n    \"b\"\n  ]\n}"));
    struct stat st;
    ASSERT_EQ(stat(RuntimePath("svc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644);
    EXPECT_EQ(Read("svc", 0x80), (Strings{"a", "b"}));

    // No lower source holds "custom": the key goes, the file is still written.
    EXPECT_EQ(Write("svc", 0x80, {}), 0);
    EXPECT_EQ(FileJson(RuntimePath("svc")), "{}");
    EXPECT_EQ(VARKServiceCfgConfigInfoSet("svc", 0x80, nullptr), 0);
    EXPECT_EQ(FileJson(RuntimePath("svc")), "{}");

    // Other keys of the file stay; the list's key is replaced.
    EXPECT_EQ(Write("kept", 0x80, {"new"}), 0);
    EXPECT_EQ(FileJson(RuntimePath("kept")), R"({"pause":"no","custom":["new"]})");

    // Types of the override file; no base file needed to write one.
    EXPECT_EQ(Write("nobase", 0x10, {"x"}), 0);
    EXPECT_EQ(FileJson(OverridePath("nobase")), R"({"required_varkservice":["x"]})");

    ClearError();
    EXPECT_EQ(Write("svc", 0x3, {"x"}), -1);
    EXPECT_EQ(LastError(), "0x0D00 servicecfg_config_info_set.c");
    EXPECT_EQ(Write(nullptr, 0x80, {"x"}), -1);
    EXPECT_EQ(LastError(), "0x0D00 servicecfg_config_info_set.c");
  });
}

// A type inside a parent object: the file's parent object stands for the
// whole object in the effective configuration, so a parent the file lacks
// starts as the lower sources' one and keeps the keys beside the type.
TEST(ServiceCfgConfigInfoSet, NewParentKeepsItsSiblingKeys) {
  sandbox::Appliance a;
  Service("svc")
      .Base({{"required_resource", R"({"volume": ["v0"], "share": ["s0"], "custom": ["c0"]})"}})
      .Override(R"({"auto_start": "no"})")
      .LayOut(a);
  Service("bare").Base({}).Override(R"({"required_resource": "x"})").LayOut(a);
  sandbox::Run(a, [] {
    EXPECT_EQ(Write("svc", 0x1, {"v1", "v2"}), 0);
    EXPECT_EQ(
        FileJson(OverridePath("svc")),
        R"({"auto_start":"no","required_resource":{"share":["s0"],"custom":["c0"],"volume":["v1","v2"]}})");
    EXPECT_EQ(Read("svc", 0x1), (Strings{"v1", "v2"}));
    EXPECT_EQ(Read("svc", 0x2), (Strings{"s0"}));

    // Now the file holds the parent: only the key changes, and removing it
    // does not bring the base's list back.
    EXPECT_EQ(Write("svc", 0x1, {}), 0);
    EXPECT_EQ(FileJson(OverridePath("svc")),
              R"({"auto_start":"no","required_resource":{"share":["s0"],"custom":["c0"]}})");
    EXPECT_EQ(Read("svc", 0x1), (Strings{}));
    EXPECT_EQ(Read("svc", 0x2), (Strings{"s0"}));

    // Nothing below holds the parent (or the file's is no object): a new
    // object with the key alone, or empty for an empty list.
    EXPECT_EQ(Write("bare", 0x1, {"v"}), 0);
    EXPECT_EQ(FileJson(OverridePath("bare")), R"({"required_resource":{"volume":["v"]}})");
    ASSERT_TRUE(sandbox::WriteFile(OverridePath("bare"), "{}"));
    EXPECT_EQ(Write("bare", 0x1, {}), 0);
    EXPECT_EQ(FileJson(OverridePath("bare")), R"({"required_resource":{}})");
  });
}

// An empty list for a key that a lower source still holds: removing the key
// would let that source's list show through again, so it is written empty.
TEST(ServiceCfgConfigInfoSet, EmptyListOverALowerSourcesList) {
  sandbox::Appliance a;
  Service("base").Base({{"custom", R"(["wym-upgrade"])"}}).LayOut(a);
  Service("over")
      .Base({})
      .Override(R"({"custom": ["o"]})")
      .Runtime(R"({"custom": ["r"]})")
      .LayOut(a);
  Service("nulled").Base({{"custom", R"(["b"])"}}).Override(R"({"custom": null})").LayOut(a);
  Service("svc").Base({}).Override(R"({"request_service": ["x"]})").LayOut(a);
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      const char *service;
      int type;
      std::string file;
      std::string fileAfter;
    } cases[] = {
        {"list from the base file", "base", 0x80, RuntimePath("base"), R"({"custom":[]})"},
        {"list from the override file", "over", 0x80, RuntimePath("over"), R"({"custom":[]})"},
        {"a null below counts as absent", "nulled", 0x80, RuntimePath("nulled"), "{}"},
        {"override type over the base", "svc", 0x100, OverridePath("svc"), "{}"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(Write(c.service, c.type, {}), 0);
      EXPECT_EQ(FileJson(c.file), c.fileAfter);
      EXPECT_EQ(Read(c.service, c.type), Strings{});
    }
  });
}

// ---------------------------------------------------------------------------
// Single values and run keys

TEST(ServiceCfgStringValueGet, TopLevelStrings) {
  sandbox::Appliance a;
  Service("svc").Base({{"auto_start", R"("pause")"}, {"n", "5"}}).LayOut(a);
  sandbox::Run(a, [] {
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(VARKServiceCfgStringValueGet("svc", "auto_start", buf, 4), 1);
    EXPECT_STREQ(buf, "pau");
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(VARKServiceCfgStringValueGet("svc", "missing", buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 'Z');
    ClearError();
    EXPECT_EQ(VARKServiceCfgStringValueGet("svc", "n", buf, sizeof buf), -1);
    EXPECT_EQ(LastError(), "0x4000 servicecfg_string_value_get.c");
    EXPECT_EQ(VARKServiceCfgStringValueGet("none", "auto_start", buf, sizeof buf), -1);
    ClearError();
    EXPECT_EQ(VARKServiceCfgStringValueGet("svc", "auto_start", buf, 0), -1);
    EXPECT_EQ(LastError(), "0x0D00 servicecfg_string_value_get.c");
  });
}

TEST(ServiceCfgServiceRunkeyGet, RunKeysAndEnabled) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      std::string autoStart;  // JSON text in the override file; "" none
      std::string pause;      // the same
      int result;
      int runKey;
      const char *error;  // when -1 with a code of its own
    } cases[] = {
        {"YES without pause", R"("YES")", "", 0, 1, nullptr},
        {"yes with pause Yes", R"("yes")", R"("Yes")", 0, 3, nullptr},
        {"yes with pause no", R"("yes")", R"("no")", 0, 1, nullptr},
        {"No", R"("No")", R"("yes")", 0, 2, nullptr},
        {"Pause", R"("Pause")", "", 0, 3, nullptr},
        {"pauseX cut to pause", R"("pauseX")", "", 0, 3, nullptr},
        {"yesyes cut to yesye", R"("yesyes")", "", -1, 0, "0x4000 servicecfg_service_runkey_get.c"},
        {"no auto_start", "null", "", -1, 0, nullptr},
        {"auto_start a number", "1", "", -1, 0, "0x4000 servicecfg_string_value_get.c"},
        {"pause a number", R"("yes")", "1", -1, 0, "0x4000 servicecfg_string_value_get.c"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      std::string over = "{";
      if (!c.autoStart.empty()) over += R"("auto_start": )" + c.autoStart;
      if (!c.pause.empty())
        over += std::string(over.size() > 1 ? ", " : "") + R"("pause": )" + c.pause;
      Service("svc").Base({}).Override(over + "}").Write();
      int runKey = -7;
      ClearError();
      EXPECT_EQ(VARKServiceCfgServiceRunkeyGet("svc", &runKey), c.result);
      EXPECT_EQ(runKey, c.result == 0 ? c.runKey : -7);
      if (c.error) {
        EXPECT_EQ(LastError(), c.error);
      }
      EXPECT_EQ(VARKServiceIsEnabled("svc"), c.result == 0 && c.runKey != 2 ? 1 : 0);
    }

    EXPECT_EQ(VARKServiceIsEnabled("none"), 0);
    ClearError();
    EXPECT_EQ(VARKServiceCfgServiceRunkeyGet("svc", nullptr), -1);
    EXPECT_EQ(LastError(), "0x0D00 servicecfg_service_runkey_get.c");
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(VARKServiceIsEnabled(nullptr), 0);
    EXPECT_EQ(LastError(), "0x0D00 service_is_enabled.c");
    ExpectLogs(mark, {"service_is_enabled.c:# Invaild Argument (((void *)0) != szService)=[0]\n"});
  });
}

TEST(ServiceIsPackage, ExactlyYes) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      std::optional<std::string> value;  // JSON text; nullopt: absent
      int want;
    } cases[] = {
        {"yes", R"("yes")", 1}, {"Yes", R"("Yes")", 0},      {"yes and a blank", R"("yes ")", 0},
        {"a number", "1", 0},   {"absent", std::nullopt, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      Service("svc").Base({{"is_package", c.value}}).Write();
      EXPECT_EQ(VARKServiceIsPackage("svc"), c.want);
    }
    EXPECT_EQ(VARKServiceIsPackage("none"), 0);
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(VARKServiceIsPackage(nullptr), 0);
    EXPECT_EQ(LastError(), "0x0D00 service_is_package.c");
    ExpectLogs(mark, {"service_is_package.c:# Invaild Argument (((void *)0) != szService)=[0]\n"});
  });
}

// ---------------------------------------------------------------------------
// The list of services

TEST(ServiceEnum, NamesOfValidBaseFilesInDirectoryOrder) {
  sandbox::Appliance a;
  Service("a").Base({}).LayOut(a);
  Service("b").Base({}).LayOut(a);
  Service("broken").BaseText("{").LayOut(a);
  a.AddFile(std::string(servicefiles::kBaseDir) + "/notes.txt", "x");
  sandbox::Run(a, [] {
    Strings want;
    if (DIR *d = opendir(servicefiles::kBaseDir)) {
      while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, "a.cfg") || !strcmp(e->d_name, "b.cfg"))
          want.push_back(std::string(e->d_name, 1));
      }
      closedir(d);
    }
    QUELB_LIST *list = ListOf({"first"});
    EXPECT_EQ(VARKServiceEnum(&list), 0);
    want.insert(want.begin(), "first");
    EXPECT_EQ(Items(list), want);
    QUELBListFree(list);
    EXPECT_EQ(scratch::Names(servicefiles::kErrorDir), Strings{"broken.cfg"});
    ClearError();
    EXPECT_EQ(VARKServiceEnum(nullptr), -1);
    EXPECT_EQ(LastError(), "0x0D00 service_enum.c");
  });
}

TEST(ServiceCfgTypeTableGet, RowsInOrder) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    std::vector<std::string> rows;
    const SERVICECFG_TYPE *row = ServiceCfgTypeTableGet();
    for (; row->key; ++row) {
      char buf[96];
      snprintf(buf, sizeof buf, "0x%x %s/%s %d", row->type, row->parent ? row->parent : "",
               row->key, row->source);
      rows.push_back(buf);
    }
    EXPECT_EQ(row->type, 0);
    EXPECT_EQ(rows,
              (Strings{"0x1 required_resource/volume 1", "0x2 required_resource/share 1",
                       "0x80 /custom 2", "0x4 init_job_map/upstart 1", "0x8 init_job_map/sysv 1",
                       "0x10 /required_varkservice 1", "0x20 /conflict_varkservice 1",
                       "0x40 /firewall_section_map 1", "0x100 /request_service 1"}));
  });
}

}  // namespace
