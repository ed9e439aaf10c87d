// Stand-in for the appliance's "/sbin/sfdisk", for the one question the
// updater asks: "sfdisk -l -uS -N<n> /dev/<disk>". It records its arguments
// in /run/standin/sfdisk.args and prints the partition's line from the
// fixture /run/standin/sfdisk/<disk><n> as it is (for example
// "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect"). Other
// arguments, or a partition without a fixture, end with status 1.
#include <string>

#include "standin_record.h"

int main(int argc, char **argv) {
  standin::RecordArgs("sfdisk", argc, argv);
  if (argc != 5 || strcmp(argv[1], "-l") != 0 || strcmp(argv[2], "-uS") != 0 ||
      strncmp(argv[3], "-N", 2) != 0 || argv[3][2] == '\0' || strncmp(argv[4], "/dev/", 5) != 0 ||
      strchr(argv[4] + 5, '/') != nullptr) {
    fprintf(stderr, "sfdisk stand-in: usage: sfdisk -l -uS -N<n> /dev/<disk>\n");
    return 1;
  }
  std::string fixture = standin::Path("sfdisk") + "/" + (argv[4] + 5) + (argv[3] + 2);
  FILE *f = fopen(fixture.c_str(), "re");
  if (f == nullptr) {
    fprintf(stderr, "sfdisk: %s: partition %s: %s\n", argv[4], argv[3] + 2, strerror(errno));
    return 1;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) fwrite(buf, 1, n, stdout);
  fclose(f);
  return 0;
}
