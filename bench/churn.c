/* Floods 127.0.0.1:PORT with new connections that send nothing: RATE a second, paced, for SECONDS,
 * keeping at most HELD open (the oldest is closed to open one more). Connects without waiting, so
 * that a full accept queue slows nothing down. Prints
 * "opened N failed F seconds S", F counting the connections that could not even be started. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: churn PORT RATE SECONDS HELD\n");
    return 2;
  }
  int port = atoi(argv[1]);
  double rate = atof(argv[2]);
  double seconds = atof(argv[3]);
  int held = atoi(argv[4]);
  if (port <= 0 || port > 65535 || rate < 1 || rate > 100000 || seconds <= 0 || seconds > 600 ||
      held < 1 || held > 100000) {
    fprintf(stderr, "churn: bad arguments\n");
    return 2;
  }
  if (RaiseDescriptorLimit((rlim_t)held + 64, "churn") != 0) return 1;
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  /* A ring of the connections held, oldest at `next` once it has filled. */
  int *fds = malloc((size_t)held * sizeof *fds);
  for (int i = 0; i < held; ++i) fds[i] = -1;
  int next = 0;
  long opened = 0, failed = 0;
  double start = Now();
  double end = start + seconds;
  for (double now = start; now < end; now = Now()) {
    long due = (long)((now - start) * rate);
    while (opened + failed < due) {
      if (fds[next] >= 0) close(fds[next]);
      fds[next] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fds[next] >= 0 && connect(fds[next], (struct sockaddr *)&address, sizeof address) != 0 &&
          errno != EINPROGRESS) {
        close(fds[next]);
        fds[next] = -1;
      }
      if (fds[next] < 0) {
        ++failed;
        continue;
      }
      ++opened;
      next = (next + 1) % held;
    }
    struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  double took = Now() - start;
  for (int i = 0; i < held; ++i) {
    if (fds[i] >= 0) close(fds[i]);
  }
  printf("opened %ld failed %ld seconds %.3f\n", opened, failed, took);
  free(fds);
  return 0;
}
