// Stand-in for the virtualization cluster's programs ("varkcccupgradeprepare",
// "varkccctool", "varkcccguest"), installed at their paths under any of
// those names. Each call appends
// - "<argv0> <arg1> ..." to /run/standin/ccc.calls (all programs, in call
//   order), and "<arg1> ..." to /run/standin/<name>.args;
// - "<argv0> cwd=<dir> uid=<real>/<effective> gid=<real>/<effective>
//   sid=<1 when it leads its session> nice=<nice value> fd0=<what 0 is>
//   fd1=<...> fd2=<...> fds=<the other open descriptors, as N:N:..., "-"
//   when none> env=<NAME=value,...>" to /run/standin/ccc.context; a
//   descriptor is named as /proc/self/fd shows it ("/dev/null",
//   "pipe:[...]"), "closed" when it is not open;
// then sends its parent the signal in /run/standin/<name>.killparent when
// that exists, and ends as the test chose for its name (the last component
// of argv0): killed by the signal in /run/standin/<name>.signal when that
// exists, else with the exit status in /run/standin/<name>.status (0 when
// there is none).
// It does nothing to any cluster.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <set>
#include <string>

#include "standin_record.h"

extern char **environ;

// The signal number in /run/standin/<name><suffix>, else 0.
int ChosenSignal(const char *name, const char *suffix) {
  FILE *f = fopen(standin::Path((std::string(name) + suffix).c_str()).c_str(), "re");
  if (f == nullptr) return 0;
  int sig = 0;
  if (fscanf(f, "%d", &sig) != 1) sig = 0;
  fclose(f);
  return sig;
}

// What descriptor fd is, as /proc/self/fd names it; "closed" when not open.
std::string FdTarget(int fd) {
  char link[4096] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(path.c_str(), link, sizeof link - 1) < 0) return "closed";
  return link;
}

// The open descriptors above 2, as "N:N:...", "-" when there are none.
std::string OtherFds() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  std::set<int> fds;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = atoi(e->d_name);
    if (fd > 2 && fd != dirfd(d)) fds.insert(fd);
  }
  closedir(d);
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : ":") + std::to_string(fd);
  return text.empty() ? "-" : text;
}

int main(int argc, char **argv) {
  // Seen before this program opens anything of its own.
  const std::string stdio =
      " fd0=" + FdTarget(0) + " fd1=" + FdTarget(1) + " fd2=" + FdTarget(2) + " fds=" + OtherFds();
  const int nice = getpriority(PRIO_PROCESS, 0);

  const char *slash = strrchr(argv[0], '/');
  const char *name = slash ? slash + 1 : argv[0];

  std::string call = argv[0];
  for (int i = 1; i < argc; ++i) call += std::string(" ") + argv[i];
  standin::AppendRecord("ccc.calls", call + "\n");
  standin::RecordArgs(name, argc, argv);

  char cwd[4096] = "?";
  if (getcwd(cwd, sizeof cwd) == nullptr) strcpy(cwd, "?");
  std::string env;
  for (char **e = environ; *e; ++e) env += (env.empty() ? "" : ",") + std::string(*e);
  std::string context = std::string(argv[0]) + " cwd=" + cwd +
                        " uid=" + std::to_string(getuid()) + "/" + std::to_string(geteuid()) +
                        " gid=" + std::to_string(getgid()) + "/" + std::to_string(getegid()) +
                        " sid=" + (getsid(0) == getpid() ? "1" : "0") +
                        " nice=" + std::to_string(nice) + stdio + " env=" + env + "\n";
  standin::AppendRecord("ccc.context", context);

  const int parentSignal = ChosenSignal(name, ".killparent");
  if (parentSignal > 0) kill(getppid(), parentSignal);
  const int ownSignal = ChosenSignal(name, ".signal");
  if (ownSignal > 0) {
    signal(ownSignal, SIG_DFL);
    kill(getpid(), ownSignal);
  }
  return standin::ChosenStatus(name);
}
