/* Opens COUNT connections to 127.0.0.1:PORT and sends on each the start of a request whose header
 * never ends: the request line, a Host field and BYTES bytes of one more field. Prints "ready N"
 * once all are sent (N: those the server let finish sending), then holds them until standard
 * input closes or HOLD seconds pass, whichever comes first; then prints what the server answered
 * on them, "statuses CODE:COUNT...", status 0 counting the connections on which it answered
 * nothing (closed or still open), and exits. */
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

enum { kStatuses = 8 };

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: holdheaders PORT COUNT BYTES HOLD_SECONDS\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int count = atoi(argv[2]);
  long bytes = atol(argv[3]);
  double hold = atof(argv[4]);
  if (port <= 0 || port > 65535 || count < 1 || count > 100000 || bytes < 0 || bytes > (1 << 20) ||
      hold <= 0 || hold > 3600) {
    fprintf(stderr, "holdheaders: bad arguments\n");
    return 2;
  }
  if (RaiseDescriptorLimit((rlim_t)count + 64, "holdheaders") != 0) return 1;
  const char *start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
  size_t length = strlen(start) + (size_t)bytes;
  char *request = malloc(length);
  memcpy(request, start, strlen(start));
  memset(request + strlen(start), 'a', (size_t)bytes);

  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int *fds = calloc((size_t)count, sizeof *fds);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fds[i] < 0 || connect(fds[i], (struct sockaddr *)&address, sizeof address) != 0) {
      fprintf(stderr, "holdheaders: connection %d: %s\n", i, strerror(errno));
      return 1;
    }
    /* A server that stops reading must not hold the sender up for long. */
    struct timeval timeout = {1, 0};
    setsockopt(fds[i], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (send(fds[i], request, length, MSG_NOSIGNAL) == (ssize_t)length) ++sent;
  }
  printf("ready %d\n", sent);
  fflush(stdout);
  struct pollfd in = {STDIN_FILENO, POLLIN, 0};
  poll(&in, 1, (int)(hold * 1000));

  /* Whatever the server answered is in each socket's queue by now: the first bytes give its
   * status. */
  int codes[kStatuses] = {0};
  int tallies[kStatuses] = {0};
  int kinds = 0;
  for (int i = 0; i < count; ++i) {
    char head[16] = {0};
    ssize_t n = recv(fds[i], head, sizeof head - 1, MSG_DONTWAIT);
    int code = n > 12 && strncmp(head, "HTTP/1.", 7) == 0 ? atoi(head + 9) : 0;
    int k = 0;
    while (k < kinds && codes[k] != code) ++k;
    if (k == kinds && kinds < kStatuses) codes[kinds++] = code;
    if (k < kinds) ++tallies[k];
  }
  printf("statuses");
  for (int k = 0; k < kinds; ++k) printf(" %d:%d", codes[k], tallies[k]);
  printf("\n");
  return 0;
}
