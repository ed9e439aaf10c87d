// Test helper of the sandbox's own tests: writes progress records over the
// start of "/tmp/update.progress" in every way a program can (stdio as the
// updater does, pwrite, writev, from a forked child), and one write to
// another file that must not be taken for a record.
#include <fcntl.h>
#include <stdio.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

int main() {
  const char *path = "/tmp/update.progress";
  FILE *f = fopen(path, "r+");
  if (!f) f = fopen(path, "w");
  if (!f) return 1;
  fputs("A:10:      ", f);
  fflush(f);
  fclose(f);

  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return 1;
  if (pwrite(fd, "P:0:      ", 10, 0) != 10) return 1;
  char head[] = "P:", tail[] = "50:      ";
  struct iovec iov[2] = {{head, 2}, {tail, 9}};
  if (lseek(fd, 0, SEEK_SET) != 0 || writev(fd, iov, 2) != 11) return 1;
  close(fd);

  pid_t child = fork();
  if (child == 0) {
    int cfd = open(path, O_WRONLY | O_CLOEXEC);
    _exit(cfd >= 0 && write(cfd, "C:0:      ", 10) == 10 ? 0 : 1);
  }
  int st = 0;
  if (child < 0 || waitpid(child, &st, 0) != child || st != 0) return 1;

  int other = open("/tmp/not.progress", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (other < 0 || write(other, "X:1:      ", 10) != 10) return 1;
  close(other);
  printf("done\n");
  return 0;
}
