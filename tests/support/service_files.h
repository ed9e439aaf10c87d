// One service's configuration files for the sandbox appliance: the base
// file, the override file and the run-time file at their real paths, built
// from a valid base configuration so that each case states only what it is
// about; and JSON texts in the one form json-c prints them, for comparisons.
//
//   sandbox::Appliance a;
//   servicefiles::Service("ftp")
//       .Base({{"is_package", R"("yes")"}, {"custom", R"(["wym-upgrade"])"}})
//       .Runtime(R"({"custom": ["a"]})")
//       .LayOut(a);
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdio.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/list.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/log_match.h"

namespace servicefiles {

constexpr char kBaseDir[] = "/usr/vark/etc/varkservice.d";
constexpr char kOverrideDir[] = "/usr/vark/etc/varkservice.override";
constexpr char kRuntimeDir[] = "/run/varkservice/service";
constexpr char kErrorDir[] = "/usr/vark/etc/varkservice.d/error";

inline std::string BasePath(const std::string &name) {
  return std::string(kBaseDir) + "/" + name + ".cfg";
}
inline std::string OverridePath(const std::string &name) {
  return std::string(kOverrideDir) + "/" + name + ".cfg";
}
inline std::string RuntimePath(const std::string &name) {
  return std::string(kRuntimeDir) + "/" + name + ".cfg";
}

// Top-level members as JSON texts: {{"auto_start", R"("no")"}}. A value of
// nullopt removes the member.
using Members = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The smallest valid base configuration.
constexpr char kMinimalBase[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

// json-c's plain form of a JSON text ("<not json>" when it does not parse),
// so that texts compare whatever their spacing; key order is kept.
inline std::string Plain(const std::string &text) {
  json_object *obj = json_tokener_parse(text.c_str());
  if (!obj && text != "null") return "<not json>";
  std::string s = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
  json_object_put(obj);
  return s;
}

// The same for an object held in memory; "<null>" for none.
inline std::string Plain(json_object *obj) {
  return obj ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN) : "<null>";
}

// The object text `base` with each member set (replaced in place, or
// appended) or removed. The texts must parse.
inline std::string With(const std::string &base, const Members &members) {
  json_object *obj = json_tokener_parse(base.c_str());
  EXPECT_NE(obj, nullptr) << base;
  if (!obj) return base;
  for (const auto &m : members) {
    if (!m.second) {
      json_object_object_del(obj, m.first.c_str());
      continue;
    }
    json_object *value = json_tokener_parse(m.second->c_str());
    EXPECT_TRUE(value || *m.second == "null") << *m.second;
    // A member already there is replaced in place.
    json_object_object_add(obj, m.first.c_str(), value);
  }
  std::string s = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
  json_object_put(obj);
  return s;
}

// A valid base configuration with these members set or removed.
inline std::string Base(const Members &members = {}) { return With(kMinimalBase, members); }

// One service's three files. A file not given does not exist.
class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  // The base file: a valid configuration with these members, or any text.
  Service &Base(const Members &members) { return BaseText(servicefiles::Base(members)); }
  Service &BaseText(std::string text) {
    base_ = std::move(text);
    return *this;
  }
  Service &Override(std::string text) {
    override_ = std::move(text);
    return *this;
  }
  Service &Runtime(std::string text) {
    runtime_ = std::move(text);
    return *this;
  }

  // Lays the files out in the appliance (before Run).
  void LayOut(sandbox::Appliance &a) const {
    for (const auto &f : Files())
      if (f.second) a.AddFile(f.first, *f.second);
  }

  // Inside a body: writes the files and removes those not given.
  void Write() const {
    for (const auto &f : Files()) {
      if (f.second) {
        EXPECT_TRUE(sandbox::WriteFile(f.first, *f.second)) << f.first;
      } else {
        unlink(f.first.c_str());
      }
    }
  }

  const std::string &name() const { return name_; }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> Files() const {
    return {
        {BasePath(name_), base_}, {OverridePath(name_), override_}, {RuntimePath(name_), runtime_}};
  }

  std::string name_;
  std::optional<std::string> base_, override_, runtime_;
};

inline void ClearError() { QUELBErrSet(0, nullptr, 0); }

// The last error's code and file: "0x0D00 servicecfg_enum.c".
inline std::string LastError() {
  char buf[96];
  snprintf(buf, sizeof buf, "0x%04X %s", QUELBErrGet(), QUELBErrFileText());
  return buf;
}

inline std::vector<std::string> Items(const QUELB_LIST *list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->nItem; ++i) out.push_back(QUELBListGet(list, i));
  return out;
}

// The texts logged since mark, one pattern each and in order ('#' stands for
// a line number, tests/support/log_match.h).
inline void ExpectLogs(size_t mark, const std::vector<std::string> &patterns) {
  std::vector<std::string> texts;
  for (const sandbox::SyslogRecord &r : sandbox::SyslogSince(mark)) texts.push_back(r.text);
  bool same = texts.size() == patterns.size();
  for (size_t i = 0; same && i < texts.size(); ++i) same = logmatch::Matches(texts[i], patterns[i]);
  if (same) return;
  std::string got, want;
  for (const auto &t : texts) got += "  " + t + "\n";
  for (const auto &p : patterns) want += "  " + p + "\n";
  ADD_FAILURE() << "logged:\n" << got << "expected:\n" << want;
}

}  // namespace servicefiles
