// The service configuration store in the sandbox appliance: the paths of a
// service's three files, validation against the rule table, loading and
// merging into the effective configuration, the atomic write-back, the
// enumeration of the base directory, and the directory-path creation the
// write-back uses.
#include "support/servicecfg.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/fs_info.h"
#include "support/list.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/proc_probe.h"
#include "tests/support/scratch.h"
#include "tests/support/seccomp_fault.h"
#include "tests/support/service_files.h"

namespace {

using servicefiles::BasePath;
using servicefiles::ClearError;
using servicefiles::ExpectLogs;
using servicefiles::Items;
using servicefiles::LastError;
using servicefiles::OverridePath;
using servicefiles::Plain;
using servicefiles::RuntimePath;

// The names of a directory in the order readdir gives them.
std::vector<std::string> DirOrder(const std::string &dir, const std::string &suffix) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      // Only names ending in the suffix are kept, and the size check comes first because compare
      // throws std::out_of_range when its start lies past the end. For example, with ".cfg",
      // "a.cfg" (5 characters) is compared from position 1 and kept, "c.txt" fails the compare,
      // and "." and ".." are too short. The order is the one readdir gives, so expectations built
      // from it follow the file system, not a sort.
      if (n.size() >= suffix.size() &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

mode_t ModeOf(const std::string &path) {
  struct stat st;
  // lstat does not follow a symlink, so a link reports S_IFLNK rather than its target's type. A
  // failed lstat gives 0, which never equals an expected S_IFREG or S_IFDIR mode.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// ---------------------------------------------------------------------------
// Paths

TEST(ServiceCfgConfigPathGet, FormsWholePathsOnly) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    // The length is 4 + 12 + 8 + 8 = 32 ("/run", "/varkservice", "/service", "/ftp.cfg"). The
    // "exactly fits" case therefore needs cb 33, for the text and its terminator, and cb 32 must
    // be refused.
    const std::string runtime = "/run/varkservice/service/ftp.cfg";  // 32 characters
    struct Case {
      const char *label;
      int source;
      const char *name;
      int cb;
      const char *want;  // null: refused with 0x0D00, buffer untouched
    } cases[] = {
        {"base", 0, "ftp", 4095, "/usr/vark/etc/varkservice.d/ftp.cfg"},
        {"override", 1, "ftp", 4095, "/usr/vark/etc/varkservice.override/ftp.cfg"},
        {"run-time", 2, "ftp", 4095, runtime.c_str()},
        {"exactly fits", 2, "ftp", 33, runtime.c_str()},
        {"one byte short is refused, not cut", 2, "ftp", 32, nullptr},
        {"source 3", 3, "ftp", 4095, nullptr},
        {"source -1", -1, "ftp", 4095, nullptr},
        {"a name reaching into another directory", 2, "../../../etc/passwd", 4095, nullptr},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      // The buffer is filled with 'Z' before each call. A refusal is then checked as having
      // written no byte at all: all 4096 'Z's must still be there, which rules out a partial or
      // cut path.
      std::vector<char> buf(4096, 'Z');
      // The error is cleared before each call so that LastError reports this call's own error and
      // not one left by an earlier case.
      ClearError();
      EXPECT_EQ(VARKServiceCfgConfigPathGet(c.source, c.name, buf.data(), c.cb), c.want ? 0 : -1);
      if (c.want) {
        EXPECT_STREQ(buf.data(), c.want);
      } else {
        EXPECT_EQ(LastError(), "0x0D00 servicecfg_config_path_get.c");
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 'Z'), 4096);
      }
    }

    // Each refused argument logs the text of the condition it broke. The mark is taken inside the
    // loop so that each call is matched against its own single log line only.
    char buf[64];
    struct Null {
      const char *name;
      char *buf;
      int cb;
      const char *condition;
    } nulls[] = {
        {nullptr, buf, 64, "((void *)0) != szServ"},
        {"ftp", nullptr, 64, "((void *)0) != szPath"},
        {"ftp", buf, 0, "0 < cbPath"},
    };
    for (const auto &c : nulls) {
      SCOPED_TRACE(c.condition);
      const size_t mark = sandbox::SyslogMark();
      // Source 2 is valid, so the refusal can only come from the name, buffer or size given in the
      // case.
      EXPECT_EQ(VARKServiceCfgConfigPathGet(2, c.name, c.buf, c.cb), -1);
      EXPECT_EQ(LastError(), "0x0D00 servicecfg_config_path_get.c");
      ExpectLogs(mark, {"servicecfg_config_path_get.c:# Invaild Argument (" +
                        std::string(c.condition) + ")=[0]\n"});
    }
  });
}

// ---------------------------------------------------------------------------
// Validation

// Every key that the rules look at, each valid.
constexpr char kFullBase[] = R"({
  "service_name": "svc", "user_controllable": "yes", "support_one_click_enable": "no",
  "auto_start": "yes",
  "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
  "init_job_map": {"upstart": ["u"], "sysv": ["sv"]},
  "required_varkservice": ["r"], "conflict_varkservice": ["x"], "firewall_section_map": ["f"],
  "status_hook": "h", "start_hook": "h", "stop_hook": "h", "restart_hook": "h",
  "reload_hook": "h", "display_name": "Svc", "skip_bootup_check": "no",
  "request_service": ["q"], "set_start_on_bootup": "yes", "set_stop_on_bootup": "no"})";

// kFullBase with one member of the top level (parent null) or of a parent
// object set to a JSON text, or removed (nullopt).
std::string FullBaseWith(const char *parent, const char *key, std::optional<std::string> value) {
  // A top-level member is set or removed directly by With, which keeps kFullBase's key order.
  if (!parent) return servicefiles::With(kFullBase, {{key, value}});
  // A member of a parent object is changed in three steps: the parent's text is taken, the change
  // is applied to that text, and the whole parent member is then replaced in kFullBase. `holder`
  // is borrowed from `root`, and the text json_object_to_json_string returns belongs to it. For
  // that reason `root` is released only after the call to With has copied the text into its string
  // argument.
  json_object *root = json_tokener_parse(kFullBase);
  json_object *holder = json_object_object_get(root, parent);
  servicefiles::Members change = {{key, value}};
  const std::string inner = servicefiles::With(json_object_to_json_string(holder), change);
  json_object_put(root);
  return servicefiles::With(kFullBase, {{parent, inner}});
}

TEST(ServiceCfgValidate, RuleTable) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    enum Type { kString, kArray, kObject };
    // The table gives, for each key: its parent object (null for the top level), the JSON type the
    // rules demand, and whether the key may be absent.
    struct Rule {
      const char *key;
      const char *parent;
      Type type;
      bool optional;
    } rules[] = {
        {"service_name", nullptr, kString, true},
        {"user_controllable", nullptr, kString, true},
        {"support_one_click_enable", nullptr, kString, true},
        {"auto_start", nullptr, kString, false},
        {"volume", "required_resource", kArray, true},
        {"share", "required_resource", kArray, true},
        {"custom", "required_resource", kArray, true},
        {"init_job_map", nullptr, kObject, false},
        {"upstart", "init_job_map", kArray, false},
        {"sysv", "init_job_map", kArray, true},
        {"required_varkservice", nullptr, kArray, true},
        {"conflict_varkservice", nullptr, kArray, true},
        {"firewall_section_map", nullptr, kArray, true},
        {"status_hook", nullptr, kString, true},
        {"start_hook", nullptr, kString, true},
        {"stop_hook", nullptr, kString, true},
        {"restart_hook", nullptr, kString, true},
        {"reload_hook", nullptr, kString, true},
        {"display_name", nullptr, kString, true},
        {"skip_bootup_check", nullptr, kString, true},
        {"request_service", nullptr, kArray, true},
        {"set_start_on_bootup", nullptr, kString, true},
        {"set_stop_on_bootup", nullptr, kString, true},
    };
    // Every check writes the same base path, so each one replaces the file the previous check
    // left.
    const std::string path = BasePath("svc");

    // The file and the message of the rule that refuses it ("" valid).
    auto check = [&](const std::string &label, const std::string &content,
                     const std::string &refusal) {
      SCOPED_TRACE(label + ": " + content);
      ASSERT_TRUE(sandbox::WriteFile(path, content));
      ClearError();
      const size_t mark = sandbox::SyslogMark();
      // A refused file gives -1 and an accepted one gives 0. Nothing else is checked on the return
      // value.
      EXPECT_EQ(VARKServiceCfgValidate(path.c_str()), refusal.empty() ? 0 : -1);
      if (refusal.empty()) {
        // An accepted file logs nothing and leaves the error code at 0, so validation of a valid
        // file has no side effects the test can see.
        ExpectLogs(mark, {});
        EXPECT_EQ(QUELBErrGet(), 0);
        return;
      }
      // A refusal logs exactly two lines: first the message of the rule that refused the file,
      // then a line naming the file. "CheckFromat" is spelled as the code logs it.
      ExpectLogs(mark, {"servicecfg_validate.c:# " + refusal,
                        "servicecfg_validate.c:# [" + path + "] CheckFromat failed"});
      EXPECT_EQ(LastError(), "0x4000 servicecfg_validate.c");
    };

    check("every key", kFullBase, "");
    check("only the required keys", servicefiles::kMinimalBase, "");
    for (const Rule &r : rules) {
      const std::string key = r.key;
      const std::string name = r.parent ? std::string(r.parent) + "/" + key : key;
      // Absent and null are treated alike. A required key gives the "not exist" message for both,
      // and an optional key passes with both.
      const std::string absent = r.optional ? "" : "required key [" + key + "] not exist";
      check(name + " missing", FullBaseWith(r.parent, r.key, std::nullopt), absent);
      check(name + " null", FullBaseWith(r.parent, r.key, "null"), absent);
      // The wrong value is picked so that it has a different JSON type from the one the rule
      // expects. A number stands in for a string, a string for an array, and an array for an
      // object.
      const char *wrong = r.type == kString ? "5" : r.type == kArray ? R"("a")" : R"(["a"])";
      check(name + " of a wrong type", FullBaseWith(r.parent, r.key, wrong),
            "[" + key + "] json type is not correct");
      if (r.type == kArray) {
        // An empty array is refused even for an optional key, with its own message.
        check(name + " empty", FullBaseWith(r.parent, r.key, "[]"),
              "[" + key + "] json array is empty");
      }
      if (r.parent) {
        // The parent's own rule (or, for an optional parent, none) decides.
        const std::string parent = r.parent;
        // init_job_map is the only required parent in the table. A missing required_resource
        // therefore passes, and a string in its place gets the "is not a json type object" message
        // rather than the type message. These parent checks run once for each child key, each time
        // with the same expectation.
        const bool required = parent == "init_job_map";
        check(name + ", parent missing", FullBaseWith(nullptr, r.parent, std::nullopt),
              required ? "required key [" + parent + "] not exist" : "");
        check(name + ", parent a string", FullBaseWith(nullptr, r.parent, R"("x")"),
              required ? "[" + parent + "] json type is not correct"
                       : "[" + parent + "] is not a json type object");
      }
    }
    // When the top level is not an object there is no key to name, and the message shows "(null)"
    // in the key's place.
    check("top level an array", R"([{"auto_start": "yes"}])", "[(null)] is not a json type object");
  });
}

TEST(ServiceCfgValidate, UnreadableAndUnparsableFiles) {
  sandbox::Appliance a;
  // /run/plain is a regular file, so /run/plain/x.cfg cannot be reached through it. /run/text.cfg
  // exists but holds text that is not JSON.
  a.AddFile("/run/text.cfg", "auto_start=yes\n").AddFile("/run/plain", "x");
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      const char *path;
      const char *error;
      std::vector<std::string> logs;
    } cases[] = {
        {"missing", "/run/none.cfg", "0x0700 servicecfg_validate.c", {}},
        {"not reachable", "/run/plain/x.cfg", "0x8100 servicecfg_validate.c", {}},
        {"not JSON",
         "/run/text.cfg",
         "0x4000 servicecfg_validate.c",
         {"servicecfg_validate.c:# [/run/text.cfg] is not a json format file."}},
        {"no path",
         nullptr,
         "0x0D00 servicecfg_validate.c",
         {"servicecfg_validate.c:# Bad Parameters."}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      ClearError();
      const size_t mark = sandbox::SyslogMark();
      // Every case here is refused. The missing file and the unreachable one log nothing; they
      // differ from each other only by the error code.
      EXPECT_EQ(VARKServiceCfgValidate(c.path), -1);
      EXPECT_EQ(LastError(), c.error);
      ExpectLogs(mark, c.logs);
    }
  });
}

// ---------------------------------------------------------------------------
// Loading and merging

TEST(ServiceCfgRootObjectGet, MergePrecedenceAcrossTheThreeSources) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    // This is the plain form of kMinimalBase's init_job_map member. It is reused so that each
    // expected effective configuration spells out only what the case changes.
    const std::string jobs = R"("init_job_map":{"upstart":["job"]})";
    const std::string base = BasePath("svc"), over = OverridePath("svc");
    struct Case {
      const char *label;
      servicefiles::Service files;
      std::string effective;  // plain JSON, "<null>" for no configuration
      std::vector<std::string> logs;
      // nullopt skips the check on the override file. It is set only where the case is about
      // whether that file gets removed.
      std::optional<bool> overrideAfter;  // whether the override file exists afterwards
    } cases[] = {
        {"base alone",
         servicefiles::Service("svc").Base({}),
         R"({"auto_start":"yes",)" + jobs + "}",
         {},
         std::nullopt},
        {"override over base: the replaced key moves to the end",
         servicefiles::Service("svc").Base({}).Override(R"({"auto_start": "no"})"),
         "{" + jobs + R"(,"auto_start":"no"})",
         {},
         std::nullopt},
        {"run-time over both",
         servicefiles::Service("svc")
             .Base({})
             .Override(R"({"auto_start": "no", "x": "o"})")
             .Runtime(R"({"auto_start": "pause"})"),
         "{" + jobs + R"(,"x":"o","auto_start":"pause"})",
         {},
         std::nullopt},
        {"top-level values are replaced whole",
         servicefiles::Service("svc")
             .Base({{"required_resource", R"({"volume": ["v"], "custom": ["c"]})"}})
             .Override(R"({"required_resource": {"share": ["s"]}})"),
         R"({"auto_start":"yes",)" + jobs + R"(,"required_resource":{"share":["s"]}})",
         {},
         std::nullopt},
        {"an override of another JSON type is removed",
         servicefiles::Service("svc").Base({}).Override("[1, 2]").Runtime(R"({"x": "r"})"),
         R"({"auto_start":"yes",)" + jobs + R"(,"x":"r"})",
         {"servicecfg_root_object_get.c:# Incorrect object format on service [svc] type [1] "
          "config, remove file [" +
          over + "]"},
         false},
        {"an override that is no JSON counts as empty and stays",
         servicefiles::Service("svc").Base({}).Override("auto_start=no"),
         R"({"auto_start":"yes",)" + jobs + "}",
         {},
         true},
        {"no base file",
         servicefiles::Service("svc").Override(R"({"auto_start": "no"})"),
         "<null>",
         {"servicecfg_root_object_get.c:# service config for service [svc] is not exist"},
         std::nullopt},
        {"invalid base file",
         servicefiles::Service("svc").Base({{"auto_start", std::nullopt}}),
         "<null>",
         {"servicecfg_validate.c:# required key [auto_start] not exist",
          "servicecfg_validate.c:# [" + base + "] CheckFromat failed",
          "servicecfg_root_object_get.c:# Failed to validate service file [" + base + "]"},
         std::nullopt},
        {"base file that is no JSON",
         servicefiles::Service("svc").BaseText("{"),
         "<null>",
         {"servicecfg_validate.c:# [" + base + "] is not a json format file.",
          "servicecfg_root_object_get.c:# Failed to validate service file [" + base + "]"},
         std::nullopt},
        {"base file holding an array",
         servicefiles::Service("svc").BaseText("[]"),
         "<null>",
         {"servicecfg_root_object_get.c:# Incorrect object format on service [svc]"},
         std::nullopt},
    };
    for (auto &c : cases) {
      SCOPED_TRACE(c.label);
      // Write writes the given files and unlinks the others, so each case sees only its own files
      // and none left over from the previous case.
      c.files.Write();
      const size_t mark = sandbox::SyslogMark();
      // The caller owns the returned configuration. json_object_put accepts the null that is
      // returned when there is no configuration.
      json_object *config = VARKServiceCfgRootObjectGet("svc");
      EXPECT_EQ(Plain(config), c.effective);
      json_object_put(config);
      ExpectLogs(mark, c.logs);
      if (c.overrideAfter) {
        EXPECT_EQ(sandbox::Exists(over), *c.overrideAfter);
      }
    }

    // A null name is refused for each of the three sources, with the same error and the same log
    // line.
    for (int source : {0, 1, 2}) {
      SCOPED_TRACE(source);
      ClearError();
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(ServiceCfgRootObjectLoad(nullptr, source), nullptr);
      EXPECT_EQ(LastError(), "0x0D00 servicecfg_root_object_get.c");
      ExpectLogs(mark, {"servicecfg_root_object_get.c:# Invaild Argument (((void *)0) != "
                        "szServ)=[0]\n"});
    }
    EXPECT_EQ(VARKServiceCfgRootObjectGet(nullptr), nullptr);
    EXPECT_EQ(LastError(), "0x0D00 servicecfg_root_object_get.c");
  });
}

// A missing override or run-time file is an empty object; a missing base
// file is no configuration.
TEST(ServiceCfgRootObjectLoad, MissingFiles) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    // Sources 1 and 2 are the override and run-time files. Each missing one loads as a fresh empty
    // object, which the caller releases.
    for (int source : {1, 2}) {
      json_object *obj = ServiceCfgRootObjectLoad("none", source);
      EXPECT_EQ(Plain(obj), "{}") << source;
      json_object_put(obj);
    }
    EXPECT_EQ(ServiceCfgRootObjectLoad("none", 0), nullptr);
    // Source 3 is outside the three sources and loads nothing.
    EXPECT_EQ(ServiceCfgRootObjectLoad("none", 3), nullptr);
  });
}

// Merging an object into the object that holds it: the destination held the
// only reference to the source, and deleting its key must not free what is
// still to be copied.
TEST(ServiceCfgObjectMerge, SourceHeldOnlyByTheDestination) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    json_object *dst = json_tokener_parse(R"({"a": {"a": {"deep": [1, 2]}, "b": "x"}, "c": 3})");
    json_object *src = json_object_object_get(dst, "a");  // borrowed from dst
    // The merge deletes each of src's keys in dst and then adds src's value at the end. Traced:
    // "a" is replaced by src's inner {"deep":[1,2]} and moves after "c", and then "b" is appended.
    // src itself lived only in dst's old "a", yet its values still arrive whole.
    ServiceCfgObjectMerge(src, dst);
    EXPECT_EQ(Plain(dst), R"({"c":3,"a":{"deep":[1,2]},"b":"x"})");
    json_object_put(dst);

    // Merged into itself, an object stays as it is. A merge that walked the
    // object it changes would move each key to its end, for ever: the merge
    // runs in a child that gets SIGXCPU after one second of processor time.
    const std::string selfMerge = scratch::InChild([]() -> std::string {
      // The CPU limit is a soft limit of 1 second and a hard limit of 2. A runaway merge is
      // stopped by the signal, and the non-empty result or the failed child makes the check fail.
      struct rlimit cpu = {1, 2};
      if (setrlimit(RLIMIT_CPU, &cpu) != 0) return "setrlimit";
      json_object *self = json_tokener_parse(R"({"a": 1, "b": 2})");
      ServiceCfgObjectMerge(self, self);
      const std::string text = Plain(self);
      json_object_put(self);
      // An empty string means the self-merge left both keys in their order. Any other text carries
      // what the object became.
      return text == R"({"a":1,"b":2})" ? "" : "merged into itself: " + text;
    });
    EXPECT_EQ(selfMerge, "") << "an object merged into itself (signal 24: the merge did not end)";

    json_object *arr = json_tokener_parse("[1]");
    json_object *obj = json_tokener_parse(R"({"a": 1})");
    // Arguments that are not objects, in either position, and a null source are all ignored. Both
    // objects keep their content, as the two checks below confirm.
    ServiceCfgObjectMerge(arr, obj);
    ServiceCfgObjectMerge(obj, arr);
    ServiceCfgObjectMerge(nullptr, obj);
    EXPECT_EQ(Plain(obj), R"({"a":1})");
    EXPECT_EQ(Plain(arr), "[1]");
    json_object_put(arr);
    json_object_put(obj);
  });
}

// True when obj is target or holds it within `depth` levels; deeper counts
// as holding it, so that a cycle is found without walking it for ever.
bool Holds(json_object *obj, const json_object *target, int depth) {
  // Reaching depth 0 counts as holding the target. A cycle, which would recurse without end, is
  // therefore reported as found rather than walked. With a depth of 64, an object that holds
  // itself returns true after at most 64 steps.
  if (obj == target || depth == 0) return true;
  if (json_object_is_type(obj, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(obj); ++i)
      if (Holds(json_object_array_get_idx(obj, i), target, depth - 1)) return true;
  } else if (json_object_is_type(obj, json_type_object)) {
    // json_object_object_foreach declares both `key` and `value`. Only the value is looked at,
    // because only values can hold the target.
    json_object_object_foreach(obj, key, value) {
      (void)key;
      if (Holds(value, target, depth - 1)) return true;
    }
  }
  return false;
}

// A source that holds the destination somewhere: the merge gives what
// merging a copy of the source, taken before the destination changes,
// gives; the destination never comes to hold itself (a cycle that is never
// freed and overflows the stack when written out).
TEST(ServiceCfgObjectMerge, DestinationInsideTheSource) {
  // Each source is built around the destination.
  auto member = [](json_object *dst) {
    json_object *src = json_object_new_object();
    // json_object_get gives src its own reference to dst. src and dst are then released separately
    // at the end of each case without one freeing the other.
    json_object_object_add(src, "k", json_object_get(dst));
    return src;
  };
  auto deeper = [](json_object *dst) {
    json_object *src = json_tokener_parse(R"({"m": {}})");
    json_object_object_add(json_object_object_get(src, "m"), "x", json_object_get(dst));
    return src;
  };
  auto inArray = [](json_object *dst) {
    json_object *src = json_tokener_parse(R"({"a": [1]})");
    json_object_array_add(json_object_object_get(src, "a"), json_object_get(dst));
    return src;
  };
  auto besideOthers = [](json_object *dst) {
    json_object *src = json_tokener_parse(R"({"z": 5})");
    json_object_object_add(src, "k", json_object_get(dst));
    return src;
  };
  struct Case {
    const char *label;
    const char *dst;
    std::function<json_object *(json_object *)> src;
    const char *merged;  // dst afterwards
  } cases[] = {
      {"a member", R"({"k": 1})", member, R"({"k":{"k":1}})"},
      {"deeper", R"({"y": 2})", deeper, R"({"y":2,"m":{"x":{"y":2}}})"},
      {"in an array", R"({"y": 2})", inArray, R"({"y":2,"a":[1,{"y":2}]})"},
      {"beside other keys", R"({"k": 1, "z": 0})", besideOthers, R"({"z":5,"k":{"k":1,"z":0}})"},
  };
  sandbox::Appliance a;
  sandbox::Run(a, [&cases] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      json_object *dst = json_tokener_parse(c.dst);
      json_object *src = c.src(dst);
      ServiceCfgObjectMerge(src, dst);
      bool cycle = false;
      json_object_object_foreach(dst, key, value) {
        (void)key;
        // Every value of dst is searched for dst itself. Plain is run only when there is no cycle,
        // because writing out a cycle would overflow the stack.
        cycle = cycle || Holds(value, dst, 64);
      }
      EXPECT_FALSE(cycle) << "the destination holds itself";
      if (!cycle) {
        EXPECT_EQ(Plain(dst), c.merged);
      }
      // src is released first and then dst. Each holds its own references, so the order matters
      // only for when dst's last reference goes.
      json_object_put(src);
      json_object_put(dst);
    }
  });
}

// ---------------------------------------------------------------------------
// Writing

constexpr char kObject[] = R"({"custom": ["a", "b/c"], "n": 1, "o": {}})";
// This is json-c's pretty form: two-space indent, no space after a colon, '/' escaped as "\/", and
// an empty object written across two lines.
constexpr char kPretty[] =
    "{\n"
    "  \"custom\":[\n"
    "    \"a\",\n"
    "    \"b\\/c\"\n"
    "  ],\n"
    "  \"n\":1,\n"
    "  \"o\":{\n"
    "  }\n"
    "}";

// The object stays the caller's. The helper releases it after the write, whatever the result.
int Write(const std::string &path, const char *text) {
  json_object *obj = json_tokener_parse(text);
  const int r = ServiceCfgRootObjectWrite(path.c_str(), obj);
  json_object_put(obj);
  return r;
}

// The directory is made (root, 0755 exactly), a plain file in its way is
// replaced, and the file is pretty-printed with mode 0644 exactly whatever
// the umask; nothing else is left in the directory.
TEST(ServiceCfgRootObjectWrite, BytesModeAndDirectory) {
  struct Case {
    const char *label;
    bool fileInTheWay;
  } cases[] = {{"missing directory", false}, {"plain file in the way", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Each case builds its own appliance because the "plain file in the way" case needs a regular
    // file at the directory's path before the run.
    sandbox::Appliance a;
    if (c.fileInTheWay) a.AddFile("/run/varkservice/service", "x");
    sandbox::Run(a, [] {
      // With umask 077, a file or directory created through the umask alone would come out as 0600
      // or 0700. The exact 0644 and 0755 checks therefore show the modes are set explicitly.
      umask(077);
      const std::string path = RuntimePath("svc");
      EXPECT_EQ(Write(path, kObject), 0);
      EXPECT_EQ(sandbox::ReadFile(path), std::string(kPretty));
      EXPECT_EQ(ModeOf(path), S_IFREG | 0644);
      for (const char *dir : {"/run/varkservice", "/run/varkservice/service"}) {
        struct stat st;
        ASSERT_EQ(stat(dir, &st), 0) << dir;
        EXPECT_EQ(st.st_mode, S_IFDIR | 0755) << dir;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
      }
      // svc.cfg is the only name in the directory, so no temporary file from the write is left
      // behind.
      EXPECT_EQ(scratch::Names("/run/varkservice/service"), std::vector<std::string>{"svc.cfg"});
      // The umask is put back to 022 for the code that runs after the body in the same process.
      umask(022);
    });
  }
}

// An existing file is replaced by a rename: a reader holding the old file
// keeps it whole, the path gives the whole new one, mode 0644.
TEST(ServiceCfgRootObjectWrite, ReplacesTheFileWhole) {
  sandbox::Appliance a;
  // The old file is written with mode 0600, so that the 0644 checked afterwards must come from the
  // new file.
  a.AddFile(RuntimePath("svc"), R"({"old": 1})", 0600);
  sandbox::Run(a, [] {
    const std::string path = RuntimePath("svc");
    // The hard link is a second name for the old file's inode. If the write rewrote that file in
    // place, the link would show the new bytes. A rename leaves it with {"old": 1}.
    ASSERT_EQ(link(path.c_str(), "/run/varkservice/held"), 0);
    EXPECT_EQ(Write(path, kObject), 0);
    EXPECT_EQ(sandbox::ReadFile(path), std::string(kPretty));
    EXPECT_EQ(ModeOf(path), S_IFREG | 0644);
    EXPECT_EQ(sandbox::ReadFile("/run/varkservice/held"), R"({"old": 1})");
    EXPECT_EQ(scratch::Names("/run/varkservice/service"), std::vector<std::string>{"svc.cfg"});
  });
}

// A write that fails in the middle (a full file system) or at the rename
// leaves the old file as it was and no temporary file behind.
TEST(ServiceCfgRootObjectWrite, FailureLeavesTheOldFileWhole) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    const std::string dir = servicefiles::kRuntimeDir;
    const std::string path = RuntimePath("svc");
    ASSERT_EQ(VARKFSMkdirP(dir.c_str(), nullptr, 0, -1, -1, 0755), 0);
    // A 16 KiB tmpfs is mounted over the directory so that the write runs out of space. The old
    // file is then written inside that mount.
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k"), 0) << strerror(errno);
    ASSERT_TRUE(sandbox::WriteFile(path, R"({"old": 1})"));
    {
      const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      static const char block[4096] = {};
      // Whole 4096-byte blocks are written until one fails. Single bytes then take up whatever
      // space a block could not use, leaving the file system full.
      while (write(fd, block, sizeof block) > 0) {
      }
      while (write(fd, block, 1) > 0) {
      }
      close(fd);
    }
    std::string big = R"({"custom": [)";
    // Each of the 2000 entries is at least 9 bytes ("entry-0" with its quotes), which gives more
    // than 18000 bytes. That cannot fit in the 16384-byte mount even before the pretty-printed
    // layout.
    for (int i = 0; i < 2000; ++i)
      big += std::string(i ? "," : "") + "\"entry-" + std::to_string(i) + "\"";
    big += "]}";
    ClearError();
    EXPECT_EQ(Write(path, big.c_str()), -1);
    EXPECT_EQ(LastError(), "0x0B00 servicecfg_root_object_set.c");
    EXPECT_EQ(sandbox::ReadFile(path), R"({"old": 1})");
    // Only the filler and the old file remain, so the temporary file was removed after the failed
    // write.
    EXPECT_EQ(scratch::Names(dir), (std::vector<std::string>{"filler", "svc.cfg"}));
    // Unmounting uncovers the directory that was made before the mount, which is empty. The files
    // of the full file system go with the mount.
    ASSERT_EQ(umount(dir.c_str()), 0);

    // The rename fails: a directory holding a file stands at the path.
    const std::string busy = dir + "/busy.cfg";
    // busy.cfg becomes a directory that holds a file. Renaming a regular file onto a non-empty
    // directory fails, so the write fails at the rename step.
    ASSERT_TRUE(sandbox::WriteFile(busy + "/keep", "k"));
    ClearError();
    EXPECT_EQ(Write(busy, kObject), -1);
    EXPECT_EQ(LastError(), "0x2800 servicecfg_root_object_set.c");
    EXPECT_EQ(sandbox::ReadFile(busy + "/keep"), "k");
    // Only busy.cfg is listed, so the temporary file made for the failed rename was removed.
    EXPECT_EQ(scratch::Names(dir), std::vector<std::string>{"busy.cfg"});

    // The mode cannot be set: it is set before the rename, so the old file
    // stays, not the new content with the temporary file's mode.
    ASSERT_TRUE(sandbox::WriteFile(path, R"({"old": 1})"));
    const size_t mark = sandbox::SyslogMark();
    probe::InChild([&path](std::string &fail) {
      // All the system calls that can change a mode are refused, so the write's mode change fails
      // whichever of them the code uses. fchmodat2 is added only where the headers define it.
      std::vector<long> modeChanges = {SYS_chmod, SYS_fchmod, SYS_fchmodat};
#ifdef SYS_fchmodat2
      modeChanges.push_back(SYS_fchmodat2);
#endif
      // A non-empty `fail` means the filter could not be installed. The child then stops without
      // running the write.
      fail = fault::RefuseSyscalls(modeChanges, EPERM);
      if (!fail.empty()) return;
      CHILD_CHECK_EQ(fail, Write(path, kObject), -1);
    });
    EXPECT_EQ(sandbox::ReadFile(path), R"({"old": 1})");
    // The file keeps the mode it had before the attempt. Together with the old content, this shows
    // the temporary file never took its place.
    EXPECT_EQ(ModeOf(path), S_IFREG | 0644);
    EXPECT_EQ(scratch::Names(dir), (std::vector<std::string>{"busy.cfg", "svc.cfg"}));
    // The errno is written out as its text in the log line.
    ExpectLogs(mark, {"servicecfg_root_object_set.c:# Fail to chmod [" + path +
                      "]. errno=Operation not permitted"});
  });
}

TEST(ServiceCfgRootObjectWrite, BadArguments) {
  sandbox::Appliance a;
  a.AddFile("/run/plain", "x");
  sandbox::Run(a, [] {
    // One empty object is shared by the cases. It is released once, after all the argument checks.
    json_object *obj = json_object_new_object();
    struct Case {
      const char *label;
      const char *path;
      json_object *obj;
      std::vector<std::string> logs;
    } cases[] = {
        {"no path",
         nullptr,
         obj,
         {"servicecfg_root_object_set.c:# Invaild Argument (((void *)0) != szPath)=[0]\n"}},
        {"no object",
         "/run/x.cfg",
         nullptr,
         {"servicecfg_root_object_set.c:# Invaild Argument (NULL != pObj)=[0]\n"}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      ClearError();
      const size_t mark = sandbox::SyslogMark();
      EXPECT_EQ(ServiceCfgRootObjectWrite(c.path, c.obj), -1);
      EXPECT_EQ(LastError(), "0x0D00 servicecfg_root_object_set.c");
      ExpectLogs(mark, c.logs);
    }

    // A directory that cannot be made.
    ClearError();
    const size_t mark = sandbox::SyslogMark();
    // /proc/1/x cannot be created. The failure of the directory step is logged with the error that
    // VARKFSMkdirP set, and the whole write fails.
    EXPECT_EQ(ServiceCfgRootObjectWrite("/proc/1/x/y.cfg", obj), -1);
    ExpectLogs(mark, {"servicecfg_root_object_set.c:# VARKFSMkdirP(/proc/1/x) failed. [0x3C00 "
                      "fs_mkdir_p.c:#] (*)"});
    json_object_put(obj);
  });
}

TEST(ServiceCfgRootObjectSet, WritesTheSourcesFile) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    json_object *obj = json_tokener_parse(R"({"auto_start": "no"})");
    // Source 1 writes the override file. The result is checked in plain form, so the file's pretty
    // layout does not matter here.
    EXPECT_EQ(VARKServiceCfgRootObjectSet("svc", obj, 1), 0);
    EXPECT_EQ(Plain(sandbox::ReadFile(OverridePath("svc")).value_or("")), R"({"auto_start":"no"})");
    // json_object_put returns 1 when it frees the object. That shows the set took no reference of
    // its own, so the caller's single reference was the last one.
    EXPECT_EQ(json_object_put(obj), 1);  // still the caller's

    ClearError();
    EXPECT_EQ(VARKServiceCfgRootObjectSet("svc", nullptr, 1), -1);
    EXPECT_EQ(LastError(), "0x0D00 servicecfg_root_object_set.c");
    ClearError();
    obj = json_object_new_object();
    // Source 3 is refused by the path function. The recorded error therefore names
    // servicecfg_config_path_get.c, not the set.
    EXPECT_EQ(VARKServiceCfgRootObjectSet("svc", obj, 3), -1);
    EXPECT_EQ(LastError(), "0x0D00 servicecfg_config_path_get.c");
    json_object_put(obj);
  });
}

// ---------------------------------------------------------------------------
// Enumeration

TEST(ServiceCfgEnum, ListsValidFilesAndMovesInvalidOnesAside) {
  sandbox::Appliance a;
  servicefiles::Service("a").Base({}).LayOut(a);
  // b.cfg lacks init_job_map and is refused. c.txt is skipped because it does not end in ".cfg".
  // linked.cfg is a symlink to a valid file, and it is listed and left in place.
  servicefiles::Service("b").Base({{"init_job_map", std::nullopt}}).LayOut(a);
  a.AddFile(std::string(servicefiles::kBaseDir) + "/c.txt", "not a configuration")
      .AddFile("/run/linked.cfg", servicefiles::Base())
      .AddSymlink(BasePath("linked"), "/run/linked.cfg");
  sandbox::Run(a, [] {
    const std::string base = servicefiles::kBaseDir, error = servicefiles::kErrorDir;
    std::vector<std::string> want;
    // The expected list follows readdir's order with b.cfg dropped. The assertion checks that it
    // holds exactly the two valid paths, a.cfg and linked.cfg.
    for (const std::string &n : DirOrder(base, ".cfg"))
      if (n != "b.cfg") want.push_back(base + "/" + n);
    ASSERT_EQ(want.size(), 2u);

    QUELB_LIST *list = QUELBListAlloc(512);
    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(VARKServiceCfgEnum(&list), 0);
    EXPECT_EQ(Items(list), want);
    // b.cfg is gone from the base directory, and the error directory has been created there.
    EXPECT_EQ(scratch::Names(base),
              (std::vector<std::string>{"a.cfg", "c.txt", "error", "linked.cfg"}));
    EXPECT_EQ(scratch::Names(error), std::vector<std::string>{"b.cfg"});
    EXPECT_EQ(ModeOf(error), S_IFDIR | 0755);
    ExpectLogs(mark, {"servicecfg_validate.c:# required key [init_job_map] not exist",
                      "servicecfg_validate.c:# [" + base + "/b.cfg] CheckFromat failed"});

    // Again with another invalid file: the existing error directory is
    // logged, and the move succeeds all the same.
    ASSERT_TRUE(sandbox::WriteFile(base + "/d.cfg", "[]"));
    // The list is emptied so that the second enumeration's items can be compared with the same
    // `want`.
    QUELBListReset(list);
    const size_t again = sandbox::SyslogMark();
    EXPECT_EQ(VARKServiceCfgEnum(&list), 0);
    EXPECT_EQ(Items(list), want);
    EXPECT_EQ(scratch::Names(error), (std::vector<std::string>{"b.cfg", "d.cfg"}));
    ExpectLogs(again, {"servicecfg_validate.c:# [(null)] is not a json type object",
                       "servicecfg_validate.c:# [" + base + "/d.cfg] CheckFromat failed",
                       "servicecfg_enum.c:# Failed to mkdir [" + error + "] errno=17/File exists"});
    QUELBListFree(list);

    ClearError();
    EXPECT_EQ(VARKServiceCfgEnum(nullptr), -1);
    EXPECT_EQ(LastError(), "0x0D00 servicecfg_enum.c");
  });
}

// Paths of at most 254 characters: a name whose path would be cut is
// refused, so that the cut path never reads, lists or moves another file.
TEST(ServiceCfgEnum, PathsThatDoNotFitAreRefusedNotCut) {
  // The base directory's path is 27 characters and the error directory's is 33. Each existing
  // comment's figure includes the separating slash.
  const std::string base = servicefiles::kBaseDir, error = servicefiles::kErrorDir;
  // 28 + 230 characters: the base path does not fit; its cut form names
  // `other`, an unrelated file.
  const std::string tooLong = std::string(226, 'L') + std::string(".cfg");
  // 254 - 27 - 1 = 226 characters, which is the 226 'L's without ".cfg". The cut path would be
  // exactly 254 characters and would name this other file.
  const std::string other = tooLong.substr(0, 254 - base.size() - 1);
  // 28 + 224 characters fit, 34 + 224 in the error directory do not; the cut
  // name there belongs to a file already moved aside.
  const std::string medium = std::string(220, 'M') + ".cfg";
  // 254 - 33 - 1 = 220 characters, the 220 'M's. medium's base path is 27 + 1 + 224 = 252
  // characters, but its error path would be 259. Cut, it would fall on this already-moved file.
  const std::string movedBefore = medium.substr(0, 254 - error.size() - 1);
  sandbox::Appliance a;
  a.AddFile(base + "/" + tooLong, servicefiles::Base())
      .AddFile(base + "/" + other, "notes")
      .AddFile(base + "/" + medium, "[]")
      .AddFile(error + "/" + movedBefore, "moved before");
  sandbox::Run(a, [&] {
    QUELB_LIST *list = QUELBListAlloc(512);
    const size_t mark = sandbox::SyslogMark();
    ClearError();
    // The enumeration still succeeds overall. The refusals show only through the recorded error
    // and the log.
    EXPECT_EQ(VARKServiceCfgEnum(&list), 0);
    // The list is empty. tooLong is refused, medium holds "[]" and is invalid, and `other` does
    // not end in ".cfg".
    EXPECT_EQ(Items(list), std::vector<std::string>{});
    QUELBListFree(list);
    EXPECT_EQ(LastError(), "0x0D00 servicecfg_enum.c");
    EXPECT_EQ(sandbox::ReadFile(base + "/" + other), "notes");
    EXPECT_EQ(sandbox::ReadFile(base + "/" + tooLong), servicefiles::Base());
    EXPECT_EQ(sandbox::ReadFile(base + "/" + medium), "[]");
    EXPECT_EQ(sandbox::ReadFile(error + "/" + movedBefore), "moved before");
    EXPECT_EQ(scratch::Names(error), std::vector<std::string>{movedBefore});
    const auto logs = sandbox::SyslogSince(mark);
    // Two refusals are logged: tooLong's base path and medium's error path. All logs are printed
    // on failure, to show what was logged instead.
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const sandbox::SyslogRecord &r) {
                              return r.text.find("Path too long") != std::string::npos;
                            }),
              2)
        << logmatch::AllLogs();
  });
}

// ---------------------------------------------------------------------------
// Directory paths

TEST(FSMkdirP, WalksAndCreatesComponents) {
  sandbox::Appliance a;
  // /run/t/a/b is a regular file, and /run/t/d/e is an existing directory with mode 0700.
  a.AddFile("/run/t/a/b", "file").AddDir("/run/t/d/e", 0700);
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      const char *path;
      int replace;
      int result;
      const char *error;  // last error when -1
      int err;            // errno when -1
      // endAt is where the walk stopped, as an offset into the path. For "/run/t/a/b/c" the value
      // 10 is just past the file component "b". A trailing slash is not counted, and "/" stops at
      // 1.
      int endAt;          // *ppEnd - path
      const char *dirAfter;
    } cases[] = {
        {"inner component a file", "/run/t/a/b/c", 0, -1, "0xA100 fs_mkdir_p.c", ENOTDIR, 10,
         nullptr},
        {"last component a file", "/run/t/a/b", 0, -1, "0x0800 fs_mkdir_p.c", EEXIST, 10, nullptr},
        {"existing directories", "/run/t/d/e", 0, 0, nullptr, 0, 10, nullptr},
        {"trailing slash", "/run/t/d/e/", 0, 0, nullptr, 0, 10, nullptr},
        {"root", "/", 0, 0, nullptr, 0, 1, nullptr},
        {"a file replaced", "/run/t/a/b/c", 1, 0, nullptr, 0, 12, "/run/t/a/b/c"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      ClearError();
      // errno is cleared so that the errno compared afterwards is the one this call set.
      errno = 0;
      const char *end = nullptr;
      // The owner, group and mode are all -1 here. The replaced case's new directories come out
      // 0755 because of the umask 022 in force.
      EXPECT_EQ(VARKFSMkdirP(c.path, &end, c.replace, -1, -1, -1), c.result);
      if (c.result != 0) {
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(LastError(), c.error);
      }
      EXPECT_EQ(end - c.path, c.endAt);
      if (c.dirAfter) {
        EXPECT_EQ(ModeOf(c.dirAfter), S_IFDIR | 0755);
      }
    }
    // The walk passes through the existing directory without changing its 0700 mode.
    EXPECT_EQ(ModeOf("/run/t/d/e"), S_IFDIR | 0700);

    // A given mode is exact and leaves the umask as it was; created
    // directories are chowned, existing ones are not.
    umask(022);
    // 0700 is narrower than what umask 022 would allow, so the check on both new directories shows
    // the mode is applied exactly.
    EXPECT_EQ(VARKFSMkdirP("/run/t/d/m/n", nullptr, 0, 1234, 5678, 0700), 0);
    // umask returns the previous mask. Getting 022 back shows the call restored the mask it may
    // have changed.
    EXPECT_EQ(umask(022), 022);
    for (const char *dir : {"/run/t/d/m", "/run/t/d/m/n"}) {
      struct stat st;
      ASSERT_EQ(stat(dir, &st), 0);
      EXPECT_EQ(st.st_mode, S_IFDIR | 0700) << dir;
      EXPECT_EQ(st.st_uid, 1234u) << dir;
      EXPECT_EQ(st.st_gid, 5678u) << dir;
    }
    struct stat st;
    ASSERT_EQ(stat("/run/t/d", &st), 0);
    // /run/t/d already existed, so it keeps owner 0 even though the call named 1234 as owner.
    EXPECT_EQ(st.st_uid, 0u);

    const size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(VARKFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
    // An empty path is refused with its own condition in the log, separate from the null path's
    // condition.
    EXPECT_EQ(VARKFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(LastError(), "0x0D00 fs_mkdir_p.c");
    ExpectLogs(mark, {"fs_mkdir_p.c:# Invaild Argument (((void *)0) != szPath)=[0]\n",
                      "fs_mkdir_p.c:# Invaild Argument (0 != *szPath)=[0]\n"});
  });
}

}  // namespace
