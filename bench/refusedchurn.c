/* Churns connections that 127.0.0.1:PORT refuses with 503, for SECONDS: HOLDERS connections each
 * send the start of a header that never ends (30 KiB of one field), which holds the service's
 * request memory full (one ended, by a refusal or at the read timeout, is replaced a second
 * later); meanwhile rounds of ROUND connections each send such a start, read the refusal (up to
 * 100 ms), then send on until the service ends the connection (up to 2 s), so that the service
 * closes them in the middle of their sending. Prints
 * "opened N refused_503 R seconds S", counting the rounds' connections. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

enum { kHeaderBytes = 30 << 10, kMoreBytes = 64 << 10, kMaxRound = 256 };

static int port;
static char header[kHeaderBytes + 64];
static size_t headerLength;
static atomic_int stop;

/* A connection that has sent the header and no longer blocks; -1 when it could not be made or
 * could not send it within a second. */
static int Connect(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct timeval limit = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int nonBlocking = 1;
  if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0 ||
      send(fd, header, headerLength, MSG_NOSIGNAL) != (ssize_t)headerLength ||
      ioctl(fd, FIONBIO, &nonBlocking) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Reads what the service sent (its first bytes into `first`, when given); 1 once it has ended the
 * connection. */
static int Ended(int fd, char *first, size_t *have, size_t room) {
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      if (first != NULL && *have < room) {
        size_t take = (size_t)n < room - *have ? (size_t)n : room - *have;
        memcpy(first + *have, chunk, take);
        *have += take;
      }
      continue;
    }
    return n == 0 || (errno != EAGAIN && errno != EINTR);
  }
}

struct Holders {
  int count;
};

static void *Hold(void *arg) {
  int count = ((struct Holders *)arg)->count;
  int *fds = malloc((size_t)count * sizeof *fds);
  double *reopen = calloc((size_t)count, sizeof *reopen);
  struct pollfd *polls = malloc((size_t)count * sizeof *polls);
  for (int i = 0; i < count; ++i) fds[i] = -1;
  while (!atomic_load(&stop)) {
    double now = Now();
    for (int i = 0; i < count; ++i) {
      if (fds[i] < 0 && now >= reopen[i]) fds[i] = Connect();
      polls[i] = (struct pollfd){fds[i], POLLIN, 0};
    }
    if (poll(polls, (nfds_t)count, 50) <= 0) continue;
    for (int i = 0; i < count; ++i) {
      if (polls[i].revents != 0 && Ended(fds[i], NULL, NULL, 0)) {
        close(fds[i]);
        fds[i] = -1;
        reopen[i] = Now() + 1;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    if (fds[i] >= 0) close(fds[i]);
  }
  free(fds);
  free(reopen);
  free(polls);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: refusedchurn PORT SECONDS HOLDERS ROUND\n");
    return 2;
  }
  port = atoi(argv[1]);
  double seconds = atof(argv[2]);
  int holders = atoi(argv[3]);
  int round = atoi(argv[4]);
  if (port <= 0 || port > 65535 || seconds <= 0 || seconds > 600 || holders < 0 ||
      holders > 10000 || round < 1 || round > kMaxRound) {
    fprintf(stderr, "refusedchurn: bad arguments\n");
    return 2;
  }
  if (RaiseDescriptorLimit((rlim_t)(holders + round) + 64, "refusedchurn") != 0) return 1;
  const char *start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
  memcpy(header, start, strlen(start));
  memset(header + strlen(start), 'a', kHeaderBytes);
  headerLength = strlen(start) + kHeaderBytes;
  static char more[kMoreBytes];
  memset(more, 'a', sizeof more);

  struct Holders held = {holders};
  pthread_t holder;
  if (pthread_create(&holder, NULL, Hold, &held) != 0) {
    fprintf(stderr, "refusedchurn: cannot start a thread\n");
    return 1;
  }
  long opened = 0, refused = 0;
  double begin = Now();
  while (Now() - begin < seconds) {
    struct pollfd polls[kMaxRound];
    char replies[kMaxRound][16];
    size_t have[kMaxRound];
    int ended[kMaxRound];
    int n = 0;
    for (int i = 0; i < round; ++i) {
      int fd = Connect();
      if (fd < 0) continue;
      polls[n] = (struct pollfd){fd, POLLIN | POLLOUT, 0};
      have[n] = 0;
      ended[n] = 0;
      ++n;
    }
    opened += n;
    for (double end = Now() + 0.1; Now() < end;) {
      int replied = 0;
      for (int i = 0; i < n; ++i) {
        Ended(polls[i].fd, replies[i], &have[i], sizeof replies[i]);
        replied += have[i] > 0;
      }
      if (replied == n) break;
      struct timespec pause = {0, 1000 * 1000};
      nanosleep(&pause, NULL);
    }
    for (int i = 0; i < n; ++i) {
      refused += have[i] >= 12 && strncmp(replies[i], "HTTP/1.1 503", 12) == 0;
    }
    for (double end = Now() + 2; Now() < end;) {
      int sending = 0;
      for (int i = 0; i < n; ++i) {
        if (ended[i]) continue;
        ssize_t sent = send(polls[i].fd, more, sizeof more, MSG_NOSIGNAL);
        ended[i] =
            (sent < 0 && errno != EAGAIN && errno != EINTR) || Ended(polls[i].fd, NULL, NULL, 0);
        sending += !ended[i];
      }
      if (sending == 0) break;
      poll(polls, (nfds_t)n, 10);
    }
    for (int i = 0; i < n; ++i) close(polls[i].fd);
  }
  double took = Now() - begin;
  atomic_store(&stop, 1);
  pthread_join(holder, NULL);
  printf("opened %ld refused_503 %ld seconds %.3f\n", opened, refused, took);
  return 0;
}
