// The order of what an update run writes, as strace sees every process of
// it: the writes, syncs, removals and renames that succeeded, with the paths
// of the descriptors they used, so that a test can tell whether a file was
// on disk before a name that stands for it (its copy's, a checksum file's)
// appeared or its source went.
//
//   std::string trace;
//   ASSERT_EQ(fs_trace::TracedRun("-v /volume2", &trace), 0) << trace;
//   const auto events = fs_trace::Events(trace);
//   EXPECT_TRUE(fs_trace::SyncedBefore(events, copy, "/volume2",
//                                      fs_trace::SourceLeaves(events, source)));
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "tests/sandbox/sample_package.h"
#include "tests/sandbox/sandbox.h"

namespace fs_trace {

// A write, a sync, a removal or a rename that succeeded.
struct Event {
  enum Kind { kWrite, kSyncFile, kSyncFileSystem, kSyncAll, kRemove, kRename } kind;
  std::string path;  // the file written or synced, a file of the file system synced,
                     // the name removed or renamed
  std::string to;    // a rename's new name
};

// The arguments of a traced call ("3</volume1>, \"name\", 0"), split at the
// commas between them: a descriptor as the path strace shows for it, a
// string without its quotes.
inline std::vector<std::string> Arguments(const std::string &text) {
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false;
  int angle = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        cur += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      if (angle++ == 0) cur.clear();  // "3</path>": the path alone
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == ',' && angle == 0) {
      args.push_back(cur);
      cur.clear();
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    } else {
      cur += c;
    }
  }
  args.push_back(cur);
  return args;
}

inline std::string At(const std::string &dir, const std::string &name) {
  return !name.empty() && name[0] == '/' ? name : dir + "/" + name;
}

// The events of an strace -f -y output, in the order the calls ended.
inline std::vector<Event> Events(const std::string &trace) {
  std::vector<Event> events;
  std::map<std::string, std::string> unfinished;  // pid -> the call's start
  size_t pos = 0;
  while (pos < trace.size()) {
    const size_t end = trace.find('\n', pos);
    std::string line = trace.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? trace.size() : end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    line = line.substr(line.find_first_not_of(' ', space));
    const size_t cut = line.find(" <unfinished ...>");
    if (cut != std::string::npos) {
      unfinished[pid] = line.substr(0, cut);
      continue;
    }
    if (line.rfind("<... ", 0) == 0) {
      const size_t resumed = line.find(" resumed>");
      if (resumed == std::string::npos || !unfinished.count(pid)) continue;
      line = unfinished[pid] + line.substr(resumed + 9);
      unfinished.erase(pid);
    }
    // "call(arguments)<blanks> = result"
    const size_t open = line.find('(');
    const size_t equals = line.rfind(" = ");
    if (open == std::string::npos || equals == std::string::npos) continue;
    if (line[equals + 3] == '-' || line[equals + 3] == '?') continue;  // failed calls
    const bool wrote = line.compare(equals + 3, std::string::npos, "0") != 0;
    const size_t close = line.find_last_not_of(' ', equals);
    if (close == std::string::npos || close <= open || line[close] != ')') continue;
    const std::string call = line.substr(0, open);
    const std::vector<std::string> a = Arguments(line.substr(open + 1, close - open - 1));
    if (call == "write" || call == "pwrite64" || call == "writev" || call == "pwritev" ||
        call == "pwritev2" || call == "sendfile" || call == "ftruncate") {
      if (wrote || call == "ftruncate") events.push_back({Event::kWrite, a[0], ""});
    } else if ((call == "copy_file_range" || call == "splice") && a.size() >= 3) {
      if (wrote) events.push_back({Event::kWrite, a[2], ""});
    } else if (wrote) {
      // A call of the others that did not end with 0.
    } else if (call == "fsync" || call == "fdatasync") {
      events.push_back({Event::kSyncFile, a[0], ""});
    } else if (call == "syncfs") {
      events.push_back({Event::kSyncFileSystem, a[0], ""});
    } else if (call == "sync") {
      events.push_back({Event::kSyncAll, "", ""});
    } else if (call == "unlink" || call == "rmdir") {
      events.push_back({Event::kRemove, a[0], ""});
    } else if (call == "unlinkat" && a.size() >= 2) {
      events.push_back({Event::kRemove, At(a[0], a[1]), ""});
    } else if (call == "rename" && a.size() >= 2) {
      events.push_back({Event::kRename, a[0], a[1]});
    } else if ((call == "renameat" || call == "renameat2") && a.size() >= 4) {
      events.push_back({Event::kRename, At(a[0], a[1]), At(a[2], a[3])});
    }
  }
  return events;
}

inline bool Below(const std::string &path, const std::string &dir) {
  return path == dir || path.rfind(dir + "/", 0) == 0;
}

// The first event that takes source away from its name: its removal, or a
// rename of it or of a directory above it. events.size() when none does.
inline size_t SourceLeaves(const std::vector<Event> &events, const std::string &source) {
  for (size_t i = 0; i < events.size(); ++i) {
    const Event &e = events[i];
    if ((e.kind == Event::kRemove || e.kind == Event::kRename) && Below(source, e.path)) return i;
  }
  return events.size();
}

// The names that the file that ends as `copy` had on the way: copy, and
// each name it had before a rename of it or of a directory above it.
inline std::vector<std::string> NamesOf(const std::vector<Event> &events, const std::string &copy) {
  std::vector<std::string> names = {copy};
  for (size_t i = events.size(); i-- > 0;) {
    const Event &e = events[i];
    if (e.kind != Event::kRename) continue;
    for (size_t n = 0; n < names.size(); ++n) {
      if (Below(names[n], e.to)) names.push_back(e.path + names[n].substr(e.to.size()));
    }
  }
  return names;
}

// Whether the file that ends as `copy` was written under any name it had.
inline bool Written(const std::vector<Event> &events, const std::string &copy) {
  const std::vector<std::string> names = NamesOf(events, copy);
  return std::any_of(events.begin(), events.end(), [&names](const Event &e) {
    return e.kind == Event::kWrite && std::find(names.begin(), names.end(), e.path) != names.end();
  });
}

// Whether the file that ends as `copy`, on the file system mounted at
// mount, was written and then synced before events[limit]: under any name
// it had on the way (renames of it or of a directory above it), the last
// write to it is followed by a sync of it, of its file system, or of all.
inline bool SyncedBefore(const std::vector<Event> &events, const std::string &copy,
                         const std::string &mount, size_t limit) {
  const std::vector<std::string> names = NamesOf(events, copy);
  auto isCopy = [&names](const std::string &path) {
    return std::find(names.begin(), names.end(), path) != names.end();
  };
  size_t lastWrite = events.size();
  for (size_t i = 0; i < limit && i < events.size(); ++i) {
    if (events[i].kind == Event::kWrite && isCopy(events[i].path)) lastWrite = i;
  }
  if (lastWrite == events.size()) {
    ADD_FAILURE() << copy << " was never written";
    return false;
  }
  for (size_t i = lastWrite + 1; i < limit && i < events.size(); ++i) {
    const Event &e = events[i];
    if (e.kind == Event::kSyncAll) return true;
    if (e.kind == Event::kSyncFileSystem && Below(e.path, mount)) return true;
    if (e.kind == Event::kSyncFile && isCopy(e.path)) return true;
  }
  return false;
}

// The index of the rename that puts copy in place: the first rename to copy
// or to a directory above it. events.size() when there is none.
inline size_t PlacedAt(const std::vector<Event> &events, const std::string &copy) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == Event::kRename && Below(copy, events[i].to)) return i;
  }
  return events.size();
}

inline std::string Parent(const std::string &path) { return path.substr(0, path.rfind('/')); }

// Whether among events[from] to events[limit - 1] there is a sync of path
// (its own fsync; none counts when path is empty), of its file system,
// mounted at mount, or of all.
inline bool SyncedBetween(const std::vector<Event> &events, const std::string &path,
                          const std::string &mount, size_t from, size_t limit) {
  for (size_t i = from; i < limit && i < events.size(); ++i) {
    const Event &e = events[i];
    if (e.kind == Event::kSyncAll) return true;
    if (e.kind == Event::kSyncFileSystem && Below(e.path, mount)) return true;
    if (e.kind == Event::kSyncFile && !path.empty() && e.path == path) return true;
  }
  return false;
}

// The index of the rename that puts a file in place as name.
inline size_t RenamedTo(const std::vector<Event> &events, const std::string &name) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == Event::kRename && events[i].to == name) return i;
  }
  return events.size();
}

// Runs the updater of the sample package with args under strace, every
// process of the run: started from the body, not through the sandbox's
// runner, which traces what it runs itself; a leak check cannot work under a
// tracer. The exit status (-1 when it did not exit) and what strace saw.
inline int TracedRun(const std::string &args, std::string *trace) {
  const int status = system(
      ("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
       "/usr/bin/strace -f -qq -y -s 0 -o /run/trace -e signal=none "
       "-e trace=write,pwrite64,writev,pwritev,pwritev2,sendfile,copy_file_range,splice,"
       "ftruncate,fsync,fdatasync,syncfs,sync,unlink,unlinkat,rmdir,rename,renameat,renameat2 " +
       std::string(sample::kPackageDir) + "/updater " + args + " >/run/out 2>&1")
          .c_str());
  *trace = sandbox::ReadFile("/run/trace").value_or("") + "--- output:\n" +
           sandbox::ReadFile("/run/out").value_or("");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first write to path: events.size() when there is none.
inline size_t FirstWrite(const std::vector<Event> &events, const std::string &path) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == Event::kWrite && events[i].path == path) return i;
  }
  return events.size();
}

// The first write to path after events[after]: events.size() when there is
// none.
inline size_t FirstWriteAfter(const std::vector<Event> &events, const std::string &path,
                              size_t after) {
  for (size_t i = after + 1; i < events.size(); ++i) {
    if (events[i].kind == Event::kWrite && events[i].path == path) return i;
  }
  return events.size();
}

// Runs the sample package's update under strace (it must end with 0) and
// expects each of files in dir, on the file system mounted at mount, to be
// written out after its last write and before the first write of marker,
// the file that stands for them.
inline void ExpectOnDiskBeforeTheirMarker(const std::string &dir,
                                          std::initializer_list<const char *> files,
                                          const std::string &mount, const std::string &marker) {
  std::string trace;
  ASSERT_EQ(TracedRun("", &trace), 0) << trace;
  const std::vector<Event> events = Events(trace);
  const size_t listed = FirstWrite(events, marker);
  ASSERT_LT(listed, events.size()) << trace;
  for (const char *file : files) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(SyncedBefore(events, dir + "/" + file, mount, listed)) << trace;
  }
}

}  // namespace fs_trace
