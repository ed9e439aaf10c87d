// The cluster's files and programs in the sandbox appliance, shared by the
// tests of the cluster step and of the hooks: the programs are the ccc_tool
// stand-in (standins/ccc_tool.cpp) at their real paths.
#pragma once

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sandbox/pattern.h"
#include "tests/sandbox/sandbox.h"

namespace ccc {

constexpr const char kCccInfo[] = "/usr/vark/etc/ccc/cccinfo.conf";
constexpr const char kIncompatibleMarker[] = "/usr/vark/etc/ccc/incompatible.upgrading";
constexpr const char kForceMarker[] = "/tmp/.ccc.force.incompatible.upgrade";
constexpr const char kOverride[] = "/tmp/ccc.compatibility.record.overwrite.qc";

constexpr const char kSystemPrepare[] = "/usr/vark/bin/varkcccupgradeprepare";
constexpr const char kPackagePrepare[] =
    "/var/packages/Virtualization/target/bin/varkcccupgradeprepare";
constexpr const char kTool[] = "/var/packages/Virtualization/target/bin/varkccctool";
constexpr const char kGuest[] = "/var/packages/Virtualization/target/bin/varkcccguest";

// What the stand-in records.
constexpr const char kCalls[] = "/run/standin/ccc.calls";
constexpr const char kContext[] = "/run/standin/ccc.context";

// The calls of the cluster programs so far, "<path> <args>" each, in order.
inline std::vector<std::string> Calls() {
  std::vector<std::string> calls;
  std::istringstream in(sandbox::ReadFile(kCalls).value_or(""));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

// Forgets the calls and the chosen endings of the programs.
inline void ResetStandins() {
  unlink(kCalls);
  unlink(kContext);
  for (const char *name : {"varkcccupgradeprepare", "varkccctool", "varkcccguest"}) {
    unlink(("/run/standin/" + std::string(name) + ".status").c_str());
    unlink(("/run/standin/" + std::string(name) + ".signal").c_str());
    unlink(("/run/standin/" + std::string(name) + ".killparent").c_str());
  }
}

// The stand-in named `name` ends with exit status `status` from now on.
inline bool ChooseStatus(const std::string &name, int status) {
  return sandbox::WriteFile("/run/standin/" + name + ".status", std::to_string(status) + "\n");
}

// The stand-in named `name` kills itself with `sig` from now on.
inline bool ChooseSignal(const std::string &name, int sig) {
  return sandbox::WriteFile("/run/standin/" + name + ".signal", std::to_string(sig) + "\n");
}

// The cluster function on ("runccc" yes).
inline sandbox::Appliance &EnableCluster(sandbox::Appliance &a) {
  return a.SetKey(kCccInfo, "runccc", "yes");
}

// The texts of the records at `priority` (LOG_USER added to a bare level)
// logged from `file`, each without its "<file>:<line> " prefix, in order.
inline std::vector<std::string> Lines(const std::vector<sandbox::SyslogRecord> &records,
                                      const std::string &file, int priority = LOG_ERR) {
  if ((priority & LOG_FACMASK) == 0) priority |= LOG_USER;
  std::vector<std::string> lines;
  for (const sandbox::SyslogRecord &r : records) {
    if (r.priority != priority || !pattern::Like(r.text, file + ":% *")) continue;
    lines.push_back(r.text.substr(r.text.find(' ') + 1));
  }
  return lines;
}

// True when each line matches the pattern (tests/sandbox/pattern.h) at its
// place, and there are as many lines as patterns.
inline bool LinesLike(const std::vector<std::string> &lines,
                      const std::vector<std::string> &patterns) {
  if (lines.size() != patterns.size()) return false;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!pattern::Like(lines[i], patterns[i])) return false;
  return true;
}

}  // namespace ccc
