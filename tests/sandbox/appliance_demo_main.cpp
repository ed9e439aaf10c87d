// The README's demo: lays out a sample appliance in the sandbox, writes a
// generated update package into it, runs a real update and prints what a
// user would look at; then a failing update (a corrupt system archive,
// unpacked with -x) whose rollback puts the boot partition back.
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "tests/sandbox/sample_package.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/tree.h"

namespace {

// Prints text as indented lines split at each '\n' and tells an absent text from an empty one. For
// "a\n" it prints one line "a": after the newline pos reaches the size, so no empty line is added.
// For "a\n\nb" it prints "a", an empty line and "b".
void PrintLines(const char *title, const std::optional<std::string> &text) {
  printf("  %s:", title);
  if (!text || text->empty()) {
    printf(" %s\n", text ? "(empty)" : "(absent)");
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

// Names with their sizes (directories marked), one per line.
void PrintTree(const char *title, const std::map<std::string, std::string> &tree) {
  printf("  %s:%s\n", title, tree.empty() ? " (nothing)" : "");
  for (const auto &kv : tree) {
    // The map's value holds a file's content, and its length is printed as the size in bytes. A
    // value of "<dir>" marks a directory.
    if (kv.second == "<dir>") {
      printf("    %s/\n", kv.first.c_str());
    } else {
      printf("    %-34s %9zu bytes\n", kv.first.c_str(), kv.second.size());
    }
  }
}

std::map<std::string, std::string> WorkVolume() {
  std::map<std::string, std::string> t;
  for (const auto &kv : tree::Snapshot("/volume1")) {
    // rfind from position 0 can match only at the start, so this is a prefix test.
    if (kv.first.rfind("upd@te", 0) == 0) continue;  // the package itself
    t[kv.first] = kv.second;
  }
  return t;
}

void Show(const char *what, const std::vector<std::string> &args, bool showSyslog) {
  // The boot files are captured before the run so they can be compared afterwards. If they are
  // unchanged, one line replaces a second listing.
  const auto before = sample::BootFiles();
  sandbox::RunResult r = sandbox::RunUpdater(args, sample::RunOptions());
  std::string cmd;
  // argv is joined with single spaces for the heading line.
  for (const std::string &a : r.argv) cmd += (cmd.empty() ? "" : " ") + a;
  printf("\n=== %s: %s\n", what, cmd.c_str());
  // A killed run has no exit status to print, so the signal is shown instead, with a note when the
  // run timed out.
  if (r.signal) {
    printf("  killed by signal %d%s\n", r.signal, r.timed_out ? " (timed out)" : "");
  } else {
    printf("  exit status: %d\n", r.exit_status);
  }
  printf("  progress records, in order:");
  for (const std::string &p : r.ShortProgress()) printf(" %s", p.c_str());
  printf("\n");
  PrintLines("/var/log/varkupdate.log", r.update_log);
  PrintTree("boot partition /dev/varkboot2 before", before);
  const auto after = sample::BootFiles();
  if (after == before) {
    printf("  boot partition /dev/varkboot2 after: byte for byte as before\n");
  } else {
    PrintTree("boot partition /dev/varkboot2 after", after);
  }
  PrintTree("work volume /volume1 after (without the package)", WorkVolume());
  if (showSyslog) {
    printf("  syslog:\n");
    for (const sandbox::SyslogRecord &s : r.syslog) {
      std::string text = s.text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      printf("    %s\n", text.c_str());
    }
  }
  fflush(stdout);
}

}  // namespace

int main() {
  printf(
      "Sandbox appliance demo: a private mount, IPC and PID namespace over an\n"
      "overlay of this machine's root, laid out as an appliance running 6.2-7321:\n"
      "boot partitions /dev/varkboot2 and /dev/varkboot1 and the system partition\n"
      "/dev/md0 (ext2 loop devices), the work volume /volume1 (ext4, 48 MiB), and\n"
      "a generated update package 6.2-7400 in %s (a real xz-compressed system\n"
      "archive hda1.tgz, boot files, packages and a checksum file).\n",
      sample::kPackageDir);
  fflush(stdout);
  // Each run is given an appliance newly built by MakeAppliance({}), so the failing update starts
  // from the same layout as the ordinary one.
  bool ok = sandbox::Run(sample::MakeAppliance({}), [] {
    sample::WritePackage({});
    Show("ordinary update", {}, false);
  });
  // Run comes before && ok, so the second run happens even when the first failed, and ok reports
  // both runs.
  ok = sandbox::Run(sample::MakeAppliance({}),
                    [] {
                      sample::Package p;
                      p.corrupt_archive = true;
                      sample::WritePackage(p);
                      Show("failing update (corrupt system archive, unpacked with -x): rolled back",
                           {"-x"}, true);
                    }) &&
       ok;
  printf("\n%s\n", ok ? "Demo finished; the host is unchanged." : "Demo FAILED (see above).");
  // The exit status is 0 only when both runs succeeded.
  return ok ? 0 : 1;
}
