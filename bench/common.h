/* What the benchmark's small C programs share: a monotonic clock and reading one HTTP reply. */
#ifndef ZORVIK_BENCH_COMMON_H
#define ZORVIK_BENCH_COMMON_H

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

static inline double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Reads one whole reply (headers and a Content-Length body) before the deadline; returns its
 * status code, or -1 on a timeout, a closed connection, or bytes beyond the reply (nothing
 * was asked for beyond it). */
static inline int ReadReply(int fd, double deadline) {
  char buffer[8192];
  size_t have = 0;
  for (;;) {
    char *end = have ? memmem(buffer, have, "\r\n\r\n", 4) : NULL;
    if (end != NULL) {
      size_t headerLength = (size_t)(end - buffer) + 4;
      size_t bodyLength = 0;
      for (char *line = buffer; line < end; line = strstr(line, "\r\n") + 2) {
        if (strncasecmp(line, "Content-Length:", 15) == 0) bodyLength = strtoul(line + 15, NULL, 10);
      }
      if (have == headerLength + bodyLength) return have > 12 ? atoi(buffer + 9) : -1;
      if (have > headerLength + bodyLength) return -1;
    }
    if (have == sizeof buffer) return -1;
    double left = deadline - Now();
    if (left <= 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)(left * 1000) + 1) <= 0) return -1;
    ssize_t n = read(fd, buffer + have, sizeof buffer - have);
    if (n <= 0) return -1;
    have += (size_t)n;
  }
}

#endif
