// Whether staged files are the package's own, as the package's checksum
// file lists them, called directly in the sandbox appliance: what the
// checksum tool reads is what was checked, and a staged tree goes to the
// tool in runs of many files.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sandbox/pattern.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/fork_hook.h"
#include "tests/support/log_match.h"
#include "tests/support/open_hook.h"
#include "tests/support/scratch.h"
#include "updater/package_files.h"
#include "updater/settings.h"

namespace {

constexpr char kUpd[] = "/volume1/upd@te";
constexpr char kStaged[] = "/volume1/VarkUpgradePackages";

void Enter() {
  snprintf(gWorkVolume, sizeof gWorkVolume, "%s", "/volume1");
  snprintf(gUpdateDir, sizeof gUpdateDir, "%s", kUpd);
}

// The package's checksum file lists every file of its "packages" as the
// checksum tool gives it; then "packages" moves to the volume as the staged
// tree, or to /run/genuine where nothing staged is.
void ListAndMovePackages(const char *to) {
  const std::string cmd = std::string("cd ") + kUpd +
                          " && find packages -type f | sort | xargs /usr/bin/cksum -o 3 "
                          "> checksum.vark && mkdir -p " +
                          to + " && mv packages/* " + to + "/ && rmdir packages";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

// A staged file is read by the checksum tool as it was when it was checked:
// whatever someone puts at its name meanwhile (a staged tree keeps the
// package's owners, so an appliance account may), between the look at the
// name and its open or before the tool starts, is never read, so none makes
// the check wait and none passes for the package's own file. A file of
// another size than the listed one, or anything but a regular file (a FIFO
// at the name of a file listed as empty), there at the check, is never read.
// A run of the tool that fails says nothing of the package's files, however
// right the lines it printed.
TEST(PackageFileCheck, WhatIsSwappedInBeforeTheToolReadsIsNeverRead) {
  static const std::string file = std::string(kStaged) + "/A.spk";
  static const std::string aside = std::string(kStaged) + ".aside";
  static const std::string genuine = "/run/genuine/A.spk";
  static const char kFifo[] = "a FIFO";
  // A file of 1 TiB, all holes: the tool would read it for many minutes.
  const auto sparse = [] {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && ftruncate(fd, off_t(1) << 40) == 0;
    if (fd >= 0) close(fd);
    return ok;
  };
  const auto fifo = [] {
    return rename(file.c_str(), aside.c_str()) == 0 && mkfifo(file.c_str(), 0644) == 0;
  };
  const auto link = [] {
    return rename(file.c_str(), aside.c_str()) == 0 && symlink(genuine.c_str(), file.c_str()) == 0;
  };
  enum When { kBeforeTheTool, kBeforeTheOpen };
  struct Row {
    const char *label;
    const char *content;         // the staged file at the check; null: sparse; kFifo: a FIFO
    std::function<bool()> swap;  // what takes its name
    int verdict;
    When when = kBeforeTheTool;           // when swap runs
    const char *package = "package A\n";  // the package's A.spk, as its checksum file lists it
    bool toolFails = false;               // the tool prints its lines as ever, then exits 1
  } rows[] = {
      {"the package's own file, nothing swapped", "package A\n", nullptr, 1},
      {"a FIFO swapped in", "package B\n", fifo, 0},
      {"a link to the package's own file swapped in", "package B\n", link, 0},
      {"a sparse file of another size swapped in", "package B\n",
       [sparse] { return rename(file.c_str(), aside.c_str()) == 0 && sparse(); }, 0},
      {"a sparse file of another size at the check", nullptr, nullptr, 0},
      {"a FIFO swapped in between the look and the open", "package B\n", fifo, 0, kBeforeTheOpen},
      {"a link to the package's own file swapped in between the look and the open", "package B\n",
       link, 0, kBeforeTheOpen},
      {"a FIFO at the check, the file listed as empty", kFifo, nullptr, 0, kBeforeTheTool, ""},
      {"the package's own file, the tool prints its lines and fails", "package A\n", nullptr, 0,
       kBeforeTheTool, "package A\n", true},
  };
  struct What {
    const char *label;
    std::function<int()> check;
  } whats[] = {
      {"the file", [] { return UPDTIsPackageFile(file.c_str(), "packages/A.spk"); }},
      {"the tree", [] { return UPDTIsPackageDir(kStaged, "packages"); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    sandbox::Appliance a;
    a.AddVolume({"/volume1", 8 << 20}).AddFile(std::string(kUpd) + "/packages/A.spk", row.package);
    sandbox::Run(a, [&] {
      Enter();
      ListAndMovePackages("/run/genuine");
      if (row.toolFails) {
        ASSERT_EQ(system("cp /usr/bin/cksum /run/cksum.real"), 0);
        ASSERT_TRUE(sandbox::WriteFile("/usr/bin/cksum",
                                       "#!/bin/sh\n/run/cksum.real \"$@\"\nexit 1\n", 0755));
      }
      for (const What &w : whats) {
        SCOPED_TRACE(w.label);
        ASSERT_EQ(system("rm -rf /volume1/VarkUpgradePackages*"), 0);
        ASSERT_EQ(mkdir(kStaged, 0755), 0);
        ASSERT_TRUE(row.content == kFifo ? mkfifo(file.c_str(), 0644) == 0
                    : row.content        ? sandbox::WriteFile(file, row.content)
                                         : sparse());
        const auto check = [&] {
          std::string errors;
          bool swapped = false;
          const auto swap = [&] { swapped = row.swap(); };
          std::optional<fork_hook::BeforeFork> beforeTool;
          std::optional<open_hook::BeforeOpen> beforeOpen;
          if (row.swap && row.when == kBeforeTheTool) beforeTool.emplace(swap);
          if (row.swap && row.when == kBeforeTheOpen) beforeOpen.emplace(file, swap);
          scratch::Check(errors, "verdict", w.check(), row.verdict);
          const bool ran = beforeTool ? beforeTool->ran() : beforeOpen ? beforeOpen->ran() : true;
          scratch::Check(errors, "swapped", ran && (!row.swap || swapped), true);
          return errors;
        };
        // A check that waits on what it opened is stopped after 5 s.
        EXPECT_EQ(scratch::InChild(check, 5), "");
      }
    });
  }
}

// The stand-in's call log: the arguments of each call, one call a line.
std::vector<std::vector<std::string>> Calls(const std::string &log) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream lines(sandbox::ReadFile(log).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    calls.emplace_back();
    for (std::string w; words >> w;) calls.back().push_back(w);
  }
  return calls;
}

// A staged tree goes to the checksum tool in runs of many files, each file
// handed by its own descriptor's path once it is open and checked, and the
// package's checksum file is read once for the whole tree. A run takes 256
// files, and no more than a quarter of the descriptors the process may open.
// Every line the tool prints is matched to its file by name; a failed run, a
// missing line or one that differs makes the tree not the package's.
TEST(PackageDirCheck, FilesGoToTheToolInRunsByTheirOwnDescriptors) {
  struct Row {
    const char *label;
    int more;             // files below "many/" besides A.spk, B.spk and sub/C.spk
    const char *control;  // the stand-in's fault, if any
    const char *filter;   // a command the tool's output passes through, if any
    bool changed;         // B.spk keeps its size, not its content
    const char *log;      // the one line logged, if any
    int verdict;
    rlim_t descriptors = 1024;  // the process's descriptor limit
  } rows[] = {
      {"the package's tree", 0, "", nullptr, false, nullptr, 1},
      {"a tree of more files than one run takes", 600, "", nullptr, false, nullptr, 1},
      {"a tree of more files than one run takes, 512 descriptors: 128 files a run", 600, "",
       nullptr, false, nullptr, 1, 512},
      {"a tree of more files than one run takes, 4096 descriptors: 256 files a run", 600, "",
       nullptr, false, nullptr, 1, 4096},
      // Reversed by sed, which needs no temporary file where TMPDIR points.
      {"the tool's lines in another order", 0, "", "sed -n '1!G;h;$p'", false, nullptr, 1},
      {"a file of the listed size with another content", 0, "", nullptr, true, nullptr, 0},
      {"a checksum that differs", 0, "wrong 1\n", nullptr, false, nullptr, 0},
      {"the tool fails", 0, "fail 1\n", nullptr, false,
       "updater.c:% cksum of * failed, wait status 256", 0},
      {"the tool prints nothing", 0, "silent 1\n", nullptr, false,
       "updater.c:% cksum of /proc/%/fd/% gave no checksum and size: []", 0},
      {"the line of one file missing", 0, "", "sed 1d", false,
       "updater.c:% cksum of /proc/%/fd/% gave no checksum and size: []", 0},
  };
  constexpr char kCallLog[] = "/run/cksum.calls";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    sandbox::Appliance a;
    a.AddVolume({"/volume1", 16 << 20})
        .AddFile(std::string(kUpd) + "/packages/A.spk", "a\n")
        .AddFile(std::string(kUpd) + "/packages/B.spk", "b\n")
        .AddFile(std::string(kUpd) + "/packages/sub/C.spk", "c\n");
    for (int i = 0; i < row.more; ++i) {
      a.AddFile(std::string(kUpd) + "/packages/many/" + std::to_string(i) + ".spk",
                std::to_string(i) + "\n");
    }
    sandbox::Run(a, [&] {
      Enter();
      ListAndMovePackages(kStaged);
      if (row.changed) {
        ASSERT_TRUE(sandbox::WriteFile(std::string(kStaged) + "/B.spk", "B\n"));
      }
      if (row.filter) {
        ASSERT_EQ(system("cp /usr/bin/cksum /run/cksum.real"), 0);
        ASSERT_TRUE(sandbox::WriteFile(
            "/usr/bin/cksum",
            std::string("#!/bin/sh\n/run/cksum.real \"$@\" | ") + row.filter + "\n", 0755));
      }
      ASSERT_TRUE(sandbox::WriteFile("/tmp/.cksum-standin",
                                     std::string(row.control) + "log " + kCallLog + "\n"));
      // The checksum file's opens, each seen: inotify merges an event with
      // the one before it when they are alike and unread, so opens are
      // watched with closes, which come between two opens one after the other.
      const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(inotify_add_watch(watch, (std::string(kUpd) + "/checksum.vark").c_str(),
                                  IN_OPEN | IN_CLOSE_NOWRITE),
                0);
      const struct rlimit limit = {row.descriptors, row.descriptors};
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << strerror(errno);
      const size_t runFiles = std::min<size_t>(256, row.descriptors / 4);
      const size_t mark = sandbox::SyslogMark();

      EXPECT_EQ(UPDTIsPackageDir(kStaged, "packages"), row.verdict);

      int opened = 0;
      alignas(struct inotify_event) char events[4096];
      for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (char *p = events; p < events + n;) {
          const auto *e = reinterpret_cast<const struct inotify_event *>(p);
          opened += (e->mask & IN_OPEN) != 0 ? 1 : 0;
          p += sizeof *e + e->len;
        }
      }
      close(watch);
      EXPECT_EQ(opened, 1) << "times the checksum file was opened";
      if (row.log) {
        EXPECT_EQ(logmatch::CountSince(mark, row.log), 1) << logmatch::TextsSince(mark);
      } else {
        EXPECT_EQ(logmatch::TextsSince(mark), "");
      }
      const auto calls = Calls(kCallLog);
      size_t handed = 0;
      std::string others;  // arguments that are no descriptor's own path
      for (const auto &call : calls) {
        ASSERT_GE(call.size(), 3u);
        EXPECT_EQ(call[0], "-o");
        EXPECT_EQ(call[1], "3");
        EXPECT_LE(call.size() - 2, runFiles) << "files in one run of the tool";
        for (size_t i = 2; i < call.size(); ++i) {
          if (!pattern::Like(call[i], "/proc/%/fd/%") && others.size() < 200)
            others += call[i] + " ";
        }
        handed += call.size() - 2;
      }
      EXPECT_EQ(others, "");
      const size_t files = 3 + static_cast<size_t>(row.more);
      const size_t runs = (files + runFiles - 1) / runFiles;
      if (row.verdict == 1) {
        EXPECT_EQ(handed, files);
        EXPECT_EQ(calls.size(), runs) << "runs of the tool for " << files << " files";
      }
      if (files > runFiles) {
        EXPECT_GT(calls.size(), 1u) << "runs of the tool for " << files << " files";
      }
      EXPECT_GE(calls.size(), 1u);
      EXPECT_LE(calls.size(), 1 + files / 100) << "runs of the tool for " << files << " files";
      EXPECT_LE(calls.size(), runs) << "runs of the tool for " << files << " files";
    });
  }
}

}  // namespace
