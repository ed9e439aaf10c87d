// The README's demo: lays out a sample appliance with an unpacked update
// package in the sandbox, runs the updater on it and prints what each run
// left behind. Add a run by adding a line to kInvocations.
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace {

struct Invocation {
  const char *what;
  std::vector<std::string> args;
};

// The ordinary update run is not built yet; the demo shows the modes that
// exist on the sample package, then what the plain run does today.
const Invocation kInvocations[] = {
    {"usage text", {"-h"}},
    {"invalid option", {"-z"}},
    {"factory-partition update", {"-f", "/volume1/upd@te"}},
    {"BIOS update (the package brings no image)", {"-b", "/volume1/upd@te"}},
    {"version check of a system on disk (refused outside the installer)",
     {"-d", "/volume1/upd@te"}},
    {"ordinary update run (not built yet)", {}},
};

constexpr char kPackage[] = "/volume1/upd@te";

sandbox::Appliance SampleAppliance() {
  sandbox::Appliance a;
  a.HwVersion("VS-X86-DEMO")
      .SetVarkinfo("unique", "vark_x86_demo")
      .SetVarkinfo("supportraid", "yes")
      .SetVersion("majorversion", "6")
      .SetVersion("minorversion", "2")
      .SetVersion("buildphase", "GM")
      .SetVersion("productversion", "6.2")
      .SetVersion("buildnumber", "7321")
      .AddVolume({"/volume1", 256 << 20, sandbox::FsType::kExt4, false, "/dev/md2"})
      .SetKey(std::string(kPackage) + "/VERSION", "unique", "vark_x86_demo")
      .SetKey(std::string(kPackage) + "/VERSION", "majorversion", "6")
      .SetKey(std::string(kPackage) + "/VERSION", "minorversion", "2")
      .SetKey(std::string(kPackage) + "/VERSION", "buildphase", "GM")
      .SetKey(std::string(kPackage) + "/VERSION", "productversion", "6.2")
      .SetKey(std::string(kPackage) + "/VERSION", "buildnumber", "7393")
      .SetKey(std::string(kPackage) + "/VERSION", "extractsize", "1024")
      .SetKey(std::string(kPackage) + "/VERSION", "packageextractsize", "0")
      .SetKey(std::string(kPackage) + "/VERSION", "indexdbextractsize", "0")
      .SetKey(std::string(kPackage) + "/VERSION", "varkhdpackimgextractsize", "0")
      .AddFile(std::string(kPackage) + "/zImage", "new kernel\n")
      .AddFile(std::string(kPackage) + "/rd.gz", "new ramdisk\n")
      .AddPartition({"/dev/varkboot2",
                     16 << 20,
                     {{"zImage", "installed kernel\n"},
                      {"rd.gz", "installed ramdisk\n"},
                      {"grub_cksum.vark", "\n"},
                      {"checksum.vark", "\n"}}})
      .AddPartition({"/dev/varkboot1",
                     16 << 20,
                     {{"zImage", "factory kernel\n"},
                      {"rd.gz", "factory ramdisk\n"},
                      {"boot/grub/grub.conf", "factory boot loader configuration\n"}}});
  return a;
}

void PrintBlock(const char *title, const std::optional<std::string> &text) {
  printf("  %s:", title);
  if (!text) {
    printf(" (absent)\n");
    return;
  }
  if (text->empty()) {
    printf(" (empty)\n");
    return;
  }
  printf("\n");
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    printf("    | %s\n", text->substr(pos, end - pos).c_str());
    pos = end + 1;
  }
}

void Print(const Invocation &inv, const sandbox::RunResult &r) {
  std::string cmd;
  for (const std::string &a : r.argv) cmd += (cmd.empty() ? "" : " ") + a;
  printf("\n=== %s: %s\n", inv.what, cmd.c_str());
  if (r.signal) {
    printf("  killed by signal %d%s\n", r.signal, r.timed_out ? " (timed out)" : "");
  } else {
    printf("  exit status: %d\n", r.exit_status);
  }
  PrintBlock("stdout", r.stdout_text);
  PrintBlock("stderr", r.stderr_text);
  printf("  progress records (in order):");
  if (r.progress_writes.empty()) printf(" (none)");
  for (const std::string &p : r.Progress()) printf(" \"%s\"", p.c_str());
  printf("\n");
  PrintBlock("/tmp/update.progress", r.progress);
  PrintBlock("/tmp/update.message", r.message);
  PrintBlock("/var/log/varkupdate.log", r.update_log);
  printf("  syslog:");
  if (r.syslog.empty()) printf(" (none)");
  printf("\n");
  for (const sandbox::SyslogRecord &s : r.syslog) {
    std::string text = s.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    printf("    <%d> %s\n", s.priority, text.c_str());
  }
}

}  // namespace

int main() {
  printf(
      "Sandbox appliance demo: a private mount, IPC and PID namespace over an\n"
      "overlay of this machine's root, laid out as an appliance with the update\n"
      "package %s, /volume1 (ext4, 256 MiB) and boot partitions\n"
      "/dev/varkboot1 and /dev/varkboot2 (ext2 loop devices).\n"
      "The ordinary update run is not built yet, so the demo runs what exists:\n",
      kPackage);
  for (const Invocation &inv : kInvocations) printf("  - %s\n", inv.what);
  fflush(stdout);
  bool ok = sandbox::Run(SampleAppliance(), [] {
    for (const Invocation &inv : kInvocations) {
      sandbox::RunResult r = sandbox::RunUpdater(inv.args);
      Print(inv, r);
      fflush(stdout);
    }
  });
  printf("\n%s\n", ok ? "Demo finished; the host is unchanged." : "Demo FAILED (see above).");
  return ok ? 0 : 1;
}
