/* What the benchmark's small C programs share: a monotonic clock and reading one HTTP reply. */
#ifndef ZORVIK_BENCH_COMMON_H
#define ZORVIK_BENCH_COMMON_H

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static inline double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Lets this process open `want` descriptors (raising the hard limit too, which works as root);
 * says why not, as `who`, and returns -1 when it cannot. */
static inline int RaiseDescriptorLimit(rlim_t want, const char *who) {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= want) return 0;
  if (limit.rlim_max < want) limit.rlim_max = want;
  limit.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return 0;
  fprintf(stderr, "%s: setrlimit: %s\n", who, strerror(errno));
  return -1;
}

/* The status of the one whole reply (headers and a Content-Length body) in the first `have`
 * bytes of `buffer`: 0 while it is not yet whole and there is room for more, -1 when it never can
 * be (bytes beyond the reply, nothing was asked for beyond it; or no room left). */
static inline int ReplyStatus(const char *buffer, size_t have, size_t room) {
  const char *end = have ? memmem(buffer, have, "\r\n\r\n", 4) : NULL;
  if (end == NULL) return have == room ? -1 : 0;
  size_t headerLength = (size_t)(end - buffer) + 4;
  size_t bodyLength = 0;
  for (const char *line = buffer; line < end; line = strstr(line, "\r\n") + 2) {
    if (strncasecmp(line, "Content-Length:", 15) == 0) bodyLength = strtoul(line + 15, NULL, 10);
  }
  if (have == headerLength + bodyLength) return have > 12 ? atoi(buffer + 9) : -1;
  if (have > headerLength + bodyLength || have == room) return -1;
  return 0;
}

/* Reads one whole reply before the deadline; returns its status code, or -1 on a timeout, a
 * closed connection, or bytes beyond the reply. */
static inline int ReadReply(int fd, double deadline) {
  char buffer[8192];
  size_t have = 0;
  for (;;) {
    int status = ReplyStatus(buffer, have, sizeof buffer);
    if (status != 0) return status;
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
