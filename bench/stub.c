/* A stand-in for nsd-control: does nothing and exits 0, so a benchmark measures the cost of
 * starting a command rather than the work of a name server. Four variables, read only when set
 * so that a run without them costs nothing more:
 *   STUB_COUNT_FILE  a file to which each run appends one byte: its size counts the runs;
 *   STUB_PRINT_BYTES print that many bytes to standard output, then exit 1, as a failing
 *                    command that says too much;
 *   STUB_HANG_UNLESS a file: a run that does not find it hangs (up to 60 s, then exits 1), as
 *                    nsd-control does when NSD does not answer; one that finds it exits 0. A run
 *                    that hangs keeps hanging once the file appears, as nsd-control keeps waiting
 *                    on the NSD it asked;
 *   STUB_HANG_SECONDS how long a run that hangs hangs, instead of 60 s. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int CountRun(const char *path) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  /* O_APPEND makes each one-byte write land on its own byte, whatever runs at once. */
  int ok = write(fd, "r", 1) == 1;
  close(fd);
  return ok ? 0 : -1;
}

static int Print(unsigned long long bytes) {
  static char line[65536];
  memset(line, 'x', sizeof line - 1);
  line[sizeof line - 1] = '\n';
  while (bytes > 0) {
    size_t n = bytes < sizeof line ? (size_t)bytes : sizeof line;
    ssize_t written = write(STDOUT_FILENO, line, n);
    if (written <= 0) return -1;
    bytes -= (unsigned long long)written;
  }
  return 0;
}

int main(void) {
  const char *countFile = getenv("STUB_COUNT_FILE");
  if (countFile != NULL && CountRun(countFile) != 0) return 2;
  const char *printBytes = getenv("STUB_PRINT_BYTES");
  if (printBytes != NULL) {
    Print(strtoull(printBytes, NULL, 10));
    return 1;
  }
  const char *hangUnless = getenv("STUB_HANG_UNLESS");
  if (hangUnless != NULL && access(hangUnless, F_OK) != 0) {
    /* Ended early by a signal (the service's SIGTERM at the command's time limit), as intended. */
    const char *hangSeconds = getenv("STUB_HANG_SECONDS");
    sleep(hangSeconds != NULL ? (unsigned)strtoul(hangSeconds, NULL, 10) : 60);
    return 1;
  }
  return 0;
}
