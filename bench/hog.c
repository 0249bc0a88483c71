/* Holds what request memory it can at 127.0.0.1:PORT, as one client that means to: BIG connections
 * each with 31 KiB of a header it never finishes, SMALL ones with a few bytes, each replaced as
 * soon as the server lets it go (answers or closes it), for SECONDS or until standard input closes.
 * Prints "ready" once all are first sent, and at the end "replaced N". */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: hog PORT BIG SMALL SECONDS\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int big = atoi(argv[2]);
  int small = atoi(argv[3]);
  double seconds = atof(argv[4]);
  if (port <= 0 || port > 65535 || big < 0 || small < 0 || big + small < 1 ||
      big + small > 100000 || seconds <= 0 || seconds > 600) {
    fprintf(stderr, "hog: bad arguments\n");
    return 2;
  }
  int count = big + small;
  if (RaiseDescriptorLimit((rlim_t)count + 64, "hog") != 0) return 1;
  const char *start = "GET / HTTP/1.1\r\nHost: hog\r\nX-Padding: ";
  size_t bigLength = strlen(start) + (31 << 10);
  char *bigRequest = malloc(bigLength);
  memcpy(bigRequest, start, strlen(start));
  memset(bigRequest + strlen(start), 'h', 31 << 10);
  const char *smallRequest = "GET / HT";

  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  /* One more: standard input, whose end stops the hog. */
  struct pollfd *polls = calloc((size_t)count + 1, sizeof *polls);
  for (int i = 0; i < count; ++i) polls[i].fd = -1;
  polls[count].fd = STDIN_FILENO;
  polls[count].events = POLLIN;
  long replaced = 0;
  int ready = 0;
  double end = Now() + seconds;
  while (Now() < end) {
    for (int i = 0; i < count; ++i) {
      if (polls[i].fd >= 0) continue;
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        continue;
      }
      /* A server that stops reading holds the hog up no longer than this. */
      struct timeval timeout = {0, 200000};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      if (i < big) {
        send(fd, bigRequest, bigLength, MSG_NOSIGNAL);
      } else {
        send(fd, smallRequest, strlen(smallRequest), MSG_NOSIGNAL);
      }
      polls[i].fd = fd;
      polls[i].events = POLLIN;
    }
    if (!ready) {
      printf("ready\n");
      fflush(stdout);
      ready = 1;
    }
    poll(polls, (nfds_t)count + 1, 5);
    if (polls[count].revents != 0) break;
    for (int i = 0; i < count; ++i) {
      if (polls[i].fd >= 0 && polls[i].revents != 0) {
        close(polls[i].fd);
        polls[i].fd = -1;
        polls[i].revents = 0;
        ++replaced;
      }
    }
  }
  printf("replaced %ld\n", replaced);
  return 0;
}
