// Checksum files (support/checksum.h): the lines of "checksum.vark", the
// totals line, the first line of the checksum tool's output in the work
// file "/tmp/cksum.tmp", and the sample fields.
//
// Input: the checksum file, "%%", a work file, "%%", a line "CRC SIZE
// POSITION" compared with the work file and used as a stored sample field.
// The listed files come from a small fixed directory ("data" of 6 bytes,
// "big", "empty", "link" and "fifo"); "/usr/bin/cksum" is the stand-in, in
// this namespace only.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "support/checksum.h"

namespace {

constexpr char kDir[] = "/tmp/package";
const char *const kEntries[] = {"data", "big", "empty", "link", "fifo", "missing"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string program = fuzz::ReadHostFile(STANDINS_DIR "/cksum");
  fuzz::PrivateMounts();
  fuzz::WritableDir("/usr");
  fuzz::InstallProgram(program, "/usr/bin/cksum");
  fuzz::MkdirP(kDir);
  const std::string dir = kDir;
  fuzz::WriteFile(dir + "/data", "hello\n");
  std::string big;
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 26);
  fuzz::WriteFile(dir + "/big", big);
  fuzz::WriteFile(dir + "/empty", "");
  if (symlink("data", (dir + "/link").c_str()) != 0) fuzz::Die("symlink");
  if (mkfifo((dir + "/fifo").c_str(), 0644) != 0) fuzz::Die("mkfifo");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = fuzz::Split(data, size, 3);
  fuzz::WriteFile(std::string(kDir) + "/checksum.vark", parts[0]);
  VARKChecksumVerify(kDir, 0);
  VARKChecksumVerify(kDir, 1);
  VARKChecksumVerifyDir(kDir);

  fuzz::WriteFile("/tmp/cksum.tmp", parts[1]);
  std::string line = fuzz::FirstLine(&parts[2]);
  char crc[64] = "", sizeText[64] = "";
  long position = -1;
  sscanf(line.c_str(), "%63s %63s %ld", crc, sizeText, &position);
  VARKChecksumCompareCrc(crc, sizeText);
  for (const char *name : kEntries) {
    const std::string path = std::string(kDir) + "/" + name;
    long pos = position, sum = 0, fileSize = 0;
    VARKChecksumSample(path.c_str(), &pos, &sum, &fileSize);
  }
  unlink("/tmp/cksum.tmp");
  return 0;
}
