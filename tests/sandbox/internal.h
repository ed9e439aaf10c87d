// Pieces shared by the sandbox's source files. Not for tests.
#pragma once

#include <string.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace sandbox::internal {

// "what: strerror(errno)".
std::string Errno(std::string_view what);

bool WriteAll(int fd, std::string_view data);
// Reads a whole file; false when it cannot be opened or read.
bool ReadAll(const std::string &path, std::string *out);
bool ReadFd(int fd, std::string *out);
// mkdir -p with the mode for every directory it creates.
bool MakeDirs(const std::string &path, mode_t mode, std::string *err);
// Creates or replaces a regular file (parents 0755) with the exact mode.
bool PutFile(const std::string &path, std::string_view content, mode_t mode, bool append,
             std::string *err);
// Copies a file's bytes; the new file gets the exact mode.
bool CopyFile(const std::string &from, const std::string &to, mode_t mode, std::string *err);
// rm -rf for one path; a missing path is fine.
bool RemoveTree(const std::string &path, std::string *err);
std::string Dirname(const std::string &path);

// Runs a program (no shell) with stdout and stderr collected; returns its
// wait status, or -1 with *out holding the reason.
int Spawn(const std::vector<std::string> &argv, std::string *out);

// Directory of the flash image, in the appliance's /run.
constexpr char kFlashDir[] = "/run/sandbox-flash";

// A loop device taken by the sandbox.
struct Loop {
  int number = -1;
  int fd = -1;  // open on the device; holds it until ReleaseAppliance
  unsigned major = 0, minor = 0;
};

// What BuildAppliance set up, for the init process to release.
struct Layout {
  std::vector<Loop> loops;
  std::vector<std::string> loop_mounts;  // ext volumes, inside the new root
};

// Builds the appliance (mount namespace already private) and makes it the
// namespace's root, the host's root detached. `tag` goes into the loop
// images' names; on_loop is told each loop device number as soon as it is
// taken.
bool BuildAppliance(const Appliance &a, const std::string &tag, void (*on_loop)(int number),
                    Layout *layout, std::string *err);
// Unmounts the ext volumes and detaches the loop devices.
void ReleaseAppliance(Layout *layout);

// Syslog capture of the body process.
bool StartSyslog(std::string *err);
void StopSyslog();

// Marks the current process as a sandbox body.
void SetInBody(bool yes);
bool InBody();

}  // namespace sandbox::internal
