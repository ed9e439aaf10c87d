// Benchmark of the system-archive staging (scripts/bench-staging.sh): in the
// sandbox appliance, unpacking an xz archive of the given unpacked size with
// the updater's staging step against `xz -cd` of the same archive to the
// same volume, and the staging process's own peak memory.
//
//   staging_bench MIB [ROUNDS]
//
// Every argument is a whole number above 0.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sandbox/bench.h"
#include "tests/sandbox/sandbox.h"
#include "updater/settings.h"
#include "updater/staging.h"

namespace {

// The checksum tool, wrapped: notes when the staging reached it (the
// unpacking has ended then).
const char kCksumWrapper[] =
    "#!/bin/sh\n/bin/date +%s.%N > /run/cksum.start\nexec /run/cksum.real \"$@\"\n";

}  // namespace

int main(int argc, char **argv) {
  const long mib = argc > 1 ? bench::Positive(argv[1], 1 << 20) : 200;
  const int rounds = argc > 2 ? static_cast<int>(bench::Positive(argv[2], 1000)) : 3;
  if (mib == 0 || rounds == 0 || argc > 3) {
    fprintf(stderr,
            "usage: staging_bench MIB [ROUNDS]: whole numbers above 0 (MIB up to 1048576, "
            "ROUNDS up to 1000)\n");
    return 2;
  }
  sandbox::Appliance a;
  const uint64_t volume = (static_cast<uint64_t>(mib) * 3 + 64) << 20;
  a.AddVolume({"/volume1", volume, sandbox::FsType::kExt4}).AddDir("/volume1/upd@te");
  a.timeout_seconds = 1800;
  const bool ok = sandbox::Run(a, [mib, rounds] {
    // A system archive: mib MiB of moderately compressible data.
    char cmd[512];
    snprintf(cmd, sizeof cmd,
             "/usr/bin/head -c %ldM /dev/urandom | /usr/bin/od -An -tx1 | /usr/bin/head -c %ldM"
             " | /usr/bin/xz -1 -T0 -c > /volume1/upd@te/hda1.tgz",
             mib, mib);
    if (system(cmd) != 0) {
      fprintf(stderr, "cannot make the archive\n");
      exit(1);
    }
    system("cp /usr/bin/cksum /run/cksum.real");
    FILE *w = fopen("/usr/bin/cksum", "w");
    fputs(kCksumWrapper, w);
    fclose(w);
    chmod("/usr/bin/cksum", 0755);

    std::vector<double> raw, unpack, staging;
    long peakKiB = 0;
    for (int i = 0; i < rounds; ++i) {
      system("sync; rm -f /volume1/raw.tar /volume1/VarkUpgrade.tar");
      double t0 = bench::Now();
      system("/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/raw.tar");
      raw.push_back(bench::Now() - t0);
      system("rm -f /volume1/raw.tar; sync");

      // The staging in a process of its own, as the updater runs it.
      int pipefd[2];
      if (pipe(pipefd) != 0) exit(1);
      t0 = bench::Now();
      pid_t pid = fork();
      if (pid == 0) {
        snprintf(gWorkVolume, sizeof gWorkVolume, "/volume1");
        snprintf(gUpdateDir, sizeof gUpdateDir, "/volume1/upd@te");
        if (chdir(gUpdateDir) != 0) _exit(1);
        PatchVersion p = {};
        p.extractSize = mib * 1024;
        const int rc = UPDTStageSystemArchive(&p, 1);
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        long kib = ru.ru_maxrss;
        if (write(pipefd[1], &kib, sizeof kib) != sizeof kib) _exit(1);
        _exit(rc == 0 ? 0 : 1);
      }
      close(pipefd[1]);
      long kib = 0;
      if (read(pipefd[0], &kib, sizeof kib) != sizeof kib) kib = -1;
      close(pipefd[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      const double end = bench::Now();
      if (status != 0) {
        fprintf(stderr, "staging failed\n");
        exit(1);
      }
      double cksumStart = 0;
      FILE *f = fopen("/run/cksum.start", "r");
      if (!f || fscanf(f, "%lf", &cksumStart) != 1) exit(1);
      fclose(f);
      struct timespec real;
      clock_gettime(CLOCK_REALTIME, &real);
      // The wrapper's stamp is wall-clock time: bring it onto our clock.
      const double offset = bench::Now() - (real.tv_sec + real.tv_nsec / 1e9);
      unpack.push_back(cksumStart + offset - t0);
      staging.push_back(end - t0);
      peakKiB = std::max(peakKiB, kib);
      system("rm -f /volume1/VarkUpgrade.tar /volume1/checksum.vark");
    }
    const double r = bench::Median(raw), u = bench::Median(unpack), s = bench::Median(staging);
    struct stat archive = {};
    stat("/volume1/upd@te/hda1.tgz", &archive);
    printf("archive: %ld MiB unpacked, %lld MiB compressed\n", mib,
           static_cast<long long>(archive.st_size >> 20));
    printf("xz -cd to the volume:           %8.3f s (median of %d)\n", r, rounds);
    printf("staging, unpacking:             %8.3f s (%+.1f %%)\n", u, (u / r - 1) * 100);
    printf("staging, with its checksum file: %7.3f s\n", s);
    printf("staging process peak memory:    %8ld KiB\n", peakKiB);
    fflush(stdout);
  });
  return ok ? 0 : 1;
}
