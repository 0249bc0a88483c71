/* Sends exactly COUNT requests "METHOD PATH HTTP/1.1" to 127.0.0.1:PORT over CONNECTIONS
 * kept-alive connections, one at a time in turn, reading each whole reply before the next
 * request, and prints "requests N statuses S..." (the distinct status codes seen). A fixed amount
 * of work, for counting what the server spends per request under a profiler. Gives up after 600 s. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: fixedload PORT CONNECTIONS COUNT METHOD PATH\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int connections = atoi(argv[2]);
  long count = atol(argv[3]);
  if (port <= 0 || port > 65535 || connections < 1 || connections > 1000 || count < 1 ||
      count > 10000000) {
    fprintf(stderr, "fixedload: bad arguments\n");
    return 2;
  }
  char request[512];
  int length = snprintf(request, sizeof request,
                        "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n", argv[4], argv[5],
                        strcmp(argv[4], "POST") == 0 ? "Content-Length: 0\r\n" : "");
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int *fds = calloc((size_t)connections, sizeof *fds);
  for (int i = 0; i < connections; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fds[i] < 0 || connect(fds[i], (struct sockaddr *)&address, sizeof address) != 0) {
      perror("fixedload: connect");
      return 1;
    }
    int one = 1;
    setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  double deadline = Now() + 600;
  int seen[8] = {0};
  int kinds = 0;
  for (long i = 0; i < count; ++i) {
    int fd = fds[i % connections];
    if (write(fd, request, (size_t)length) != length) {
      perror("fixedload: write");
      return 1;
    }
    int status = ReadReply(fd, deadline);
    if (status < 0) {
      fprintf(stderr, "fixedload: request %ld: no whole reply\n", i);
      return 1;
    }
    int known = 0;
    for (int k = 0; k < kinds; ++k) known |= seen[k] == status;
    if (!known && kinds < 8) seen[kinds++] = status;
  }
  printf("requests %ld statuses", count);
  for (int k = 0; k < kinds; ++k) printf(" %d", seen[k]);
  printf("\n");
  return 0;
}
