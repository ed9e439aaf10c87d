// Benchmark of the rollback's put-back of a staged "packages"
// (scripts/bench-moves.sh): in the sandbox appliance, with the package on
// one ext4 volume and the work volume on the same one or on a second,
// `UPDTRemoveStagedFiles` putting "VarkUpgradePackages" back into the
// package (each file checked against the package's checksum file first)
// against the raw work: one `cksum -o 3` per directory over all its files,
// then `mv` back, or `cp -a` + `sync -f` + `rm -rf` back. The check alone
// (`UPDTIsPackageDir`) is timed beside the raw cksum runs. Medians over
// rounds in alternating order.
//
//   putback_bench ROUNDS FILES...
//
// Each FILES is a tree of that many files of 16 KiB in four directories;
// every argument is a whole number above 0.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sandbox/bench.h"
#include "tests/sandbox/sandbox.h"
#include "updater/package_files.h"
#include "updater/settings.h"

namespace {

constexpr char kPackage[] = "/volume1/upd@te";
constexpr int kDirs = 4;
constexpr size_t kFileBytes = 16 << 10;

[[noreturn]] void Fail(const std::string &what) {
  fprintf(stderr, "putback_bench: %s\n", what.c_str());
  exit(1);
}

void Shell(const std::string &cmd) {
  if (system(cmd.c_str()) != 0) Fail(cmd);
}

// Runs argv (no shell), its output to /dev/null; fails the benchmark when it
// does not exit with 0.
void Run(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) Fail(argv[0] + " failed");
}

// The names in dir, sorted, as paths below it.
std::vector<std::string> Files(const std::string &dir) {
  std::vector<std::string> files;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) Fail("opendir " + dir);
  while (const struct dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

// Seconds that fn takes in a child process of its own, as the updater's
// rollback runs in one; fn's false fails the benchmark.
template <typename F>
double InChild(const char *volume, F fn) {
  const double t0 = bench::Now();
  const pid_t pid = fork();
  if (pid == 0) {
    snprintf(gWorkVolume, sizeof gWorkVolume, "%s", volume);
    snprintf(gUpdateDir, sizeof gUpdateDir, "%s", kPackage);
    gArchiveMoved = 0;
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) Fail("the updater's part failed");
  return bench::Now() - t0;
}

// The package's "packages" of n files: written, listed in its checksum file.
void MakePackages(int n) {
  Shell(std::string("rm -rf /volume1/VarkUpgradePackages /volume2/VarkUpgradePackages ") +
        kPackage + " && mkdir -p " + kPackage);
  std::vector<char> data(kFileBytes);
  const int random = open("/dev/urandom", O_RDONLY);
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = std::string(kPackage) + "/packages/d" + std::to_string(d);
    Shell("mkdir -p " + dir);
    for (int i = d; i < n; i += kDirs) {
      if (read(random, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        Fail("urandom");
      }
      char name[32];
      snprintf(name, sizeof name, "/f%05d.spk", i);
      const int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        Fail("write " + dir + name);
      }
      close(fd);
    }
  }
  close(random);
  Shell(std::string("cd ") + kPackage + " && /usr/bin/cksum -o 3 packages/d*/* > checksum.vark");
}

// A run that moved "packages" to the work volume.
void Stage(const std::string &volume) {
  Shell(std::string("/bin/mv ") + kPackage + "/packages " + volume +
        "/VarkUpgradePackages && sync");
}

struct Figures {
  double rawCheck, rawTotal, check, putBack;
};

Figures Measure(const std::string &volume, int rounds) {
  const bool across = volume != "/volume1";
  const std::string staged = volume + "/VarkUpgradePackages";
  const std::string back = std::string(kPackage) + "/packages";
  std::vector<double> rawCheck, rawTotal, check, putBack;
  // The raw work.
  auto runRaw = [&] {
    Stage(volume);
    const double t0 = bench::Now();
    for (int d = 0; d < kDirs; ++d) {
      std::vector<std::string> argv = {"/usr/bin/cksum", "-o", "3"};
      for (const std::string &f : Files(staged + "/d" + std::to_string(d))) argv.push_back(f);
      Run(argv);
    }
    rawCheck.push_back(bench::Now() - t0);
    if (across) {
      Run({"/bin/cp", "-a", staged, back});
      Run({"/bin/sync", "-f", back});
      Run({"/bin/rm", "-rf", staged});
    } else {
      Run({"/bin/mv", staged, back});
    }
    rawTotal.push_back(bench::Now() - t0);
    Shell("sync");
  };
  // The updater's check, then its put-back.
  auto runUpdater = [&] {
    Stage(volume);
    check.push_back(InChild(
        volume.c_str(), [&staged] { return UPDTIsPackageDir(staged.c_str(), "packages") == 1; }));
    putBack.push_back(InChild(volume.c_str(), [&staged, &back] {
      UPDTRemoveStagedFiles();
      struct stat st;
      return lstat(staged.c_str(), &st) != 0 && stat(back.c_str(), &st) == 0;
    }));
    Shell("sync");
  };
  for (int r = 0; r < rounds; ++r) {
    // Alternating, so that neither always comes first.
    if (r % 2 == 0) {
      runRaw();
      runUpdater();
    } else {
      runUpdater();
      runRaw();
    }
  }
  return {bench::Median(rawCheck), bench::Median(rawTotal), bench::Median(check),
          bench::Median(putBack)};
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? static_cast<int>(bench::Positive(argv[1], 1000)) : 3;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i)
    counts.push_back(static_cast<int>(bench::Positive(argv[i], 100000)));
  if (rounds == 0 || std::count(counts.begin(), counts.end(), 0) != 0) {
    fprintf(stderr,
            "usage: putback_bench ROUNDS FILES...: whole numbers above 0 (ROUNDS up to 1000, each "
            "FILES up to 100000)\n");
    return 2;
  }
  if (counts.empty()) counts = {200, 2000};
  sandbox::Appliance a;
  a.AddVolume({"/volume1", 256 << 20, sandbox::FsType::kExt4})
      .AddVolume({"/volume2", 256 << 20, sandbox::FsType::kExt4});
  a.timeout_seconds = 3600;
  const bool ok = sandbox::Run(a, [rounds, &counts] {
    struct Row {
      int files;
      Figures one, across;
    };
    std::vector<Row> rows;
    for (int n : counts) {
      MakePackages(n);
      Row row{n, Measure("/volume1", rounds), Measure("/volume2", rounds)};
      rows.push_back(row);
      for (const bool across : {false, true}) {
        const Figures &f = across ? row.across : row.one;
        printf("=== %d files of 16 KiB, %s (medians of %d)\n", n,
               across ? "across file systems" : "one file system", rounds);
        printf("raw cksum, one per directory:   %8.3f s\n", f.rawCheck);
        printf("raw work, cksum + %-13s %8.3f s\n", across ? "cp/sync/rm:" : "mv:", f.rawTotal);
        printf("UPDTIsPackageDir (the check):   %8.3f s  (%.2f x the raw cksum)\n", f.check,
               f.check / f.rawCheck);
        printf("UPDTRemoveStagedFiles put-back: %8.3f s  (%.2f x the raw work)\n", f.putBack,
               f.putBack / f.rawTotal);
      }
      fflush(stdout);
    }
    if (rows.size() >= 2) {
      const Row &s = rows.front();
      const Row &l = rows.back();
      printf("=== growth from %d to %d files (%.0f x the files)\n", s.files, l.files,
             static_cast<double>(l.files) / s.files);
      printf("one file system: the check %.2f x, the put-back %.2f x\n", l.one.check / s.one.check,
             l.one.putBack / s.one.putBack);
      printf("across:          the check %.2f x, the put-back %.2f x\n",
             l.across.check / s.across.check, l.across.putBack / s.across.putBack);
    }
    fflush(stdout);
  });
  return ok ? 0 : 1;
}
