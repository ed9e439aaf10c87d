// Lines of a checksum file as its writers make them: the checksum tool's
// first two fields (the sandbox's "/usr/bin/cksum" stand-in) and a sample
// drawn with VARKChecksumSample. For tests that run in the sandbox.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "support/checksum.h"

namespace checksum_entry {

// The first two fields the tool prints for path.
inline std::string ToolHead(const std::string &path) {
  std::string cmd = std::string("/usr/bin/cksum") + " -o 3 '" + path + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "?";
  char crc[32] = "", size[32] = "";
  int n = fscanf(p, "%31s %31s", crc, size);
  pclose(p);
  return n == 2 ? std::string(crc) + " " + size : "?";
}

// One data line as a writer makes it, with its numbers for the totals.
struct Entry {
  std::string line;
  long size = 0;
  long field = 0;  // size plus position
  long sum = 0;
};

inline Entry MakeEntry(const std::string &dir, const std::string &name,
                       const std::string &tail = "\n") {
  const std::string path = dir + "/" + name;
  struct stat st;
  Entry e;
  if (lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "no " << path;
    return e;
  }
  std::string head;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    head = "0 0";
  else if (S_ISLNK(st.st_mode))
    head = "0 " + std::to_string(st.st_size);
  else
    head = ToolHead(path);
  long pos = -1;
  EXPECT_EQ(VARKChecksumSample(path.c_str(), &pos, &e.sum, &e.size), 0) << path;
  e.field = e.size + pos;
  e.line = head + " " + name + " " + std::to_string(e.field) + " " + std::to_string(e.sum) + tail;
  return e;
}

}  // namespace checksum_entry
