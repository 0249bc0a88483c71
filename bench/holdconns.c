/* Holds COUNT kept-alive connections to 127.0.0.1:PORT, each of which has sent one request
 * ("GET PATH HTTP/1.1") and read its whole reply, so the server sees only idle connections.
 * Prints "ready N" once all are idle, then holds them until standard input closes or HOLD
 * seconds pass, whichever comes first, and exits. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: holdconns PORT COUNT PATH HOLD_SECONDS\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int count = atoi(argv[2]);
  const char *path = argv[3];
  double hold = atof(argv[4]);
  if (port <= 0 || port > 65535 || count < 1 || count > 100000 || hold <= 0 || hold > 3600) {
    fprintf(stderr, "holdconns: bad arguments\n");
    return 2;
  }
  if (RaiseDescriptorLimit((rlim_t)count + 64, "holdconns") != 0) return 1;
  char request[512];
  int requestLength = snprintf(request, sizeof request,
                               "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int *fds = calloc((size_t)count, sizeof *fds);
  double deadline = Now() + 60;
  for (int i = 0; i < count; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fds[i] < 0 || connect(fds[i], (struct sockaddr *)&address, sizeof address) != 0) {
      fprintf(stderr, "holdconns: connection %d: %s\n", i, strerror(errno));
      return 1;
    }
    if (write(fds[i], request, (size_t)requestLength) != requestLength ||
        ReadReply(fds[i], deadline) < 0) {
      fprintf(stderr, "holdconns: connection %d: no reply\n", i);
      return 1;
    }
  }
  printf("ready %d\n", count);
  fflush(stdout);
  struct pollfd in = {STDIN_FILENO, POLLIN, 0};
  poll(&in, 1, (int)(hold * 1000));
  return 0;
}
