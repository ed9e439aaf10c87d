// The lock of the status files, seen as a sequence of events: flock(2) and
// usleep(3) are replaced for this program. While a case records, every lock
// call on a descriptor other than the case's own holder is noted with its
// outcome, and every pause is noted and returns at once, after the case's
// own step for it (such as releasing the holder's lock). The retries are
// shown by their order, never by how long they took.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "updater/status.h"

namespace {

struct Recording {
  int holder = -1;                        // descriptor whose calls are not noted
  std::function<void(int pause)> onPause;  // pauses are counted from 1
  std::vector<std::string> events;
  int pauses = 0;
};
Recording *g_recording = nullptr;

}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
  using Fn = int (*)(int, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "flock"));
  const int r = real(fd, operation);
  if (g_recording && fd != g_recording->holder) {
    if (operation == (LOCK_EX | LOCK_NB))
      g_recording->events.push_back(r == 0 ? "try: taken" : "try: busy");
    else if (operation == LOCK_UN)
      g_recording->events.push_back("unlock");
    else
      g_recording->events.push_back("flock " + std::to_string(operation));
  }
  return r;
}

extern "C" int usleep(useconds_t us) {
  using Fn = int (*)(useconds_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "usleep"));
  if (!g_recording) return real(us);
  g_recording->events.push_back("pause " + std::to_string(us));
  if (g_recording->onPause) g_recording->onPause(++g_recording->pauses);
  return 0;
}

namespace {

const char kProgress[] = "/tmp/update.progress";

// A try that finds the lock busy, then `pauses` pauses each followed by a
// try, the last of which takes it when `taken`; then the unlock of a writer
// that took it.
std::vector<std::string> Tries(int pauses, bool taken) {
  std::vector<std::string> e = {"try: busy"};
  for (int i = 1; i <= pauses; ++i) {
    e.push_back("pause 337");
    e.push_back(i == pauses && taken ? "try: taken" : "try: busy");
  }
  if (taken) e.push_back("unlock");
  return e;
}

// While another descriptor holds the lock, the writer tries 21 times with a
// pause of 337 microseconds before each retry, then gives up and leaves the
// file; without waiting it tries once. A lock released during a pause lets
// the record through at the next try.
TEST(Progress, BusyLockIsTriedAgainAfterEachPause) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    struct Case {
      const char *label;
      int releaseAt;  // the pause during which the holder lets go; 0: never
      int wait;
      int result;
      std::vector<std::string> events;
      const char *content;
    } cases[] = {
        {"held throughout", 0, 1, -2, Tries(20, false), "A:10:      "},
        {"held, no waiting", 0, 0, -2, {"try: busy"}, "A:10:      "},
        {"released during the first pause", 1, 1, 0, Tries(1, true), "P:0:       "},
        {"released during the fifth pause", 5, 1, 0, Tries(5, true), "P:0:       "},
        {"released during the last pause", 20, 1, 0, Tries(20, true), "P:0:       "},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_TRUE(sandbox::WriteFile(kProgress, "A:10:      "));
      Recording rec;
      rec.holder = open(kProgress, O_RDONLY | O_CLOEXEC);
      ASSERT_GE(rec.holder, 0);
      ASSERT_EQ(flock(rec.holder, LOCK_EX), 0);
      rec.onPause = [&rec, &c](int pause) {
        if (pause == c.releaseAt) {
          EXPECT_EQ(flock(rec.holder, LOCK_UN), 0);
        }
      };
      g_recording = &rec;
      const int result = UPDTWriteLockedFile(kProgress, "P:0:       ", c.wait);
      g_recording = nullptr;
      close(rec.holder);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(rec.events, c.events);
      EXPECT_EQ(sandbox::ReadFile(kProgress), std::string(c.content));
    }
  });
}

// The message file takes the same lock with the same retries.
TEST(Message, BusyLockIsTriedAgainAfterEachPause) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    ASSERT_TRUE(sandbox::WriteFile("/tmp/update.message", "k=\"v\""));
    Recording rec;
    rec.holder = open("/tmp/update.message", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rec.holder, 0);
    ASSERT_EQ(flock(rec.holder, LOCK_EX), 0);
    g_recording = &rec;
    EXPECT_EQ(UPDTSetMessage("extramsg", "x"), -2);
    g_recording = nullptr;
    close(rec.holder);
    EXPECT_EQ(rec.events, Tries(20, false));
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.message"), std::string("k=\"v\""));
  });
}

}  // namespace
