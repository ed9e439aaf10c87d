// Stand-in for the virtualization cluster's programs ("varkcccupgradeprepare",
// "varkccctool", "varkcccguest"), installed at their paths under any of
// those names. Each call appends
// - "<argv0> <arg1> ..." to /run/standin/ccc.calls (all programs, in call
//   order), and "<arg1> ..." to /run/standin/<name>.args;
// - "<argv0> cwd=<dir> uid=<real>/<effective> gid=<real>/<effective>
//   sid=<1 when it leads its session> env=<NAME=value,...>" to
//   /run/standin/ccc.context;
// then sends its parent the signal in /run/standin/<name>.killparent when
// that exists, and ends as the test chose for its name (the last component
// of argv0): killed by the signal in /run/standin/<name>.signal when that
// exists, else with the exit status in /run/standin/<name>.status (0 when
// there is none).
// It does nothing to any cluster.
#include <signal.h>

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

int main(int argc, char **argv) {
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
                        " sid=" + (getsid(0) == getpid() ? "1" : "0") + " env=" + env + "\n";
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
