// Benchmark of the package's moves across file systems (scripts/bench-moves.sh):
// in the sandbox appliance with the update directory and the work volume on
// two ext4 loop volumes, a "packages" tree moved with the updater's own move
// (to the work volume, and put back from it into the package), beside
// `cp -a` + `sync -f` + `rm -rf` and `mv` of the same tree in the same run.
// Medians over alternating rounds, and the updater's time as a ratio of
// each raw command's.
//
//   moves_bench FILES KIB [ROUNDS]
//
// Every argument is a whole number above 0.
// The tree: FILES files of KIB KiB spread over 4 subdirectories, each
// subdirectory also holding a hard-linked pair, a sparse file and files
// with an extended attribute, so that every measured copy keeps them.
//
// Each measurement is a section of its own (Section below): what it prepares
// before each timed step, the updater's step, and the raw commands' source
// and target. A new measurement adds a section to kSections.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/sandbox/bench.h"
#include "tests/sandbox/filler.h"
#include "tests/sandbox/sandbox.h"
#include "updater/package_files.h"
#include "updater/settings.h"

namespace {

constexpr char kPackageDir[] = "/volume1/upd@te";
constexpr char kPackages[] = "/volume1/upd@te/packages";
constexpr char kStaged[] = "/volume2/VarkUpgradePackages";
constexpr int kSubdirectories = 4;

void Must(bool ok, const std::string &what) {
  if (!ok) {
    fprintf(stderr, "%s failed\n", what.c_str());
    exit(1);
  }
}

void Shell(const std::string &cmd) { Must(system(cmd.c_str()) == 0, cmd); }

// Times a shell command.
double Timed(const std::string &cmd) {
  const double t0 = bench::Now();
  Shell(cmd);
  return bench::Now() - t0;
}

// The tree of the benchmark at dir.
void MakeTree(const std::string &dir, int files, long kib) {
  for (int s = 0; s < kSubdirectories; ++s) {
    const std::string sub = dir + "/sub" + std::to_string(s);
    for (int i = s; i < files; i += kSubdirectories) {
      const std::string path = sub + "/pkg" + std::to_string(i) + ".spk";
      Must(sandbox::WriteFile(path, filler::Bytes(static_cast<size_t>(kib) << 10, i)), path);
      if (i % 10 == 0) {
        const std::string value = "origin " + std::to_string(i);
        Must(setxattr(path.c_str(), "user.origin", value.data(), value.size(), 0) == 0,
             "setxattr " + path);
      }
    }
    Must(link((sub + "/pkg" + std::to_string(s) + ".spk").c_str(), (sub + "/linked.spk").c_str()) ==
             0,
         "link in " + sub);
    // 1 MiB, of which two blocks hold data.
    const int fd = open((sub + "/sparse.img").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    Must(fd >= 0 && pwrite(fd, "head", 4, 0) == 4 && pwrite(fd, "tail", 4, (1 << 20) - 4) == 4 &&
             close(fd) == 0,
         "sparse file in " + sub);
  }
}

// One measurement: the updater's step against the raw commands that do the
// same, from `source` to a new name `rawTarget` on the other file system.
struct Section {
  const char *title;
  const char *template_dir;  // the tree, on the source's file system
  const char *source;
  const char *raw_target;
  std::function<bool()> updater;  // moves source; true when it did
  const char *result;             // where the updater's move leaves the tree
};

const Section kSections[] = {
    {"move to the work volume (package -> volume)", "/volume1/template", kPackages, "/volume2/raw",
     [] {
       UPDTMovePackageArchives();
       return access(kStaged, F_OK) == 0 && access(kPackages, F_OK) != 0;
     },
     kStaged},
    {"put-back into the package (volume -> package)", "/volume2/template", kStaged, "/volume1/raw",
     [] { return UPDTPutBack("VarkUpgradePackages", "packages") == 0; }, kPackages},
};

void Measure(const Section &s, int rounds) {
  std::vector<double> updater, raw, mv;
  const std::string source = s.source;
  const std::string prepare =
      "cp -a " + std::string(s.template_dir) + " " + source + " && sync -f /volume1 /volume2";
  const std::string cleanUp =
      "rm -rf " + std::string(s.result) + " " + s.raw_target + " && sync -f /volume1 /volume2";
  auto runUpdater = [&] {
    Shell(prepare);
    const double t0 = bench::Now();
    Must(s.updater(), std::string("the updater's ") + s.title);
    updater.push_back(bench::Now() - t0);
    Shell(cleanUp);
  };
  auto runRaw = [&] {
    Shell(prepare);
    raw.push_back(Timed("cp -a " + source + " " + s.raw_target + " && sync -f " + s.raw_target +
                        " && rm -rf " + source));
    Shell(cleanUp);
  };
  auto runMv = [&] {
    Shell(prepare);
    mv.push_back(Timed("mv " + source + " " + s.raw_target));
    Shell(cleanUp);
  };
  for (int i = 0; i < rounds; ++i) {
    // Alternating, so that no one of them always comes first.
    std::vector<std::function<void()>> order = {runUpdater, runRaw, runMv};
    std::rotate(order.begin(), order.begin() + i % 3, order.end());
    for (auto &f : order) f();
  }
  const double u = bench::Median(updater), r = bench::Median(raw), m = bench::Median(mv);
  printf("--- %s\n", s.title);
  printf("updater:                      %8.3f s\n", u);
  printf("cp -a + sync -f + rm -rf:     %8.3f s   updater / it: %5.2f\n", r, u / r);
  printf("mv:                           %8.3f s   updater / it: %5.2f\n", m, u / m);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  const int files = argc > 1 ? static_cast<int>(bench::Positive(argv[1], 1000000)) : 2000;
  const long kib = argc > 2 ? bench::Positive(argv[2], 1 << 20) : 16;
  const int rounds = argc > 3 ? static_cast<int>(bench::Positive(argv[3], 1000)) : 5;
  if (files == 0 || kib == 0 || rounds == 0 || argc > 4) {
    fprintf(stderr,
            "usage: moves_bench FILES KIB [ROUNDS]: whole numbers above 0 (FILES up to 1000000, "
            "KIB up to 1048576, ROUNDS up to 1000)\n");
    return 2;
  }
  // Room for the template, the tree and one copy of it on each volume.
  const uint64_t tree = static_cast<uint64_t>(files) * kib * 1024 + (64 << 20);
  const uint64_t volume = (tree * 4) & ~uint64_t{4095};
  sandbox::Appliance a;
  a.AddVolume({"/volume1", volume, sandbox::FsType::kExt4})
      .AddVolume({"/volume2", volume, sandbox::FsType::kExt4})
      .AddDir(kPackageDir);
  a.timeout_seconds = 3600;
  const bool ok = sandbox::Run(a, [files, kib, rounds] {
    snprintf(gWorkVolume, sizeof gWorkVolume, "%s", "/volume2");
    snprintf(gUpdateDir, sizeof gUpdateDir, "%s", kPackageDir);
    Must(chdir(kPackageDir) == 0, "chdir");
    MakeTree("/volume1/template", files, kib);
    Shell("cp -a /volume1/template /volume2/template && sync -f /volume1 /volume2");
    printf(
        "tree: %d files of %ld KiB in %d subdirectories, each also with a hard-linked pair, "
        "a sparse file of 1 MiB and every tenth file with an extended attribute; "
        "two ext4 loop volumes; medians of %d rounds\n",
        files, kib, kSubdirectories, rounds);
    for (const Section &s : kSections) Measure(s, rounds);
  });
  return ok ? 0 : 1;
}
