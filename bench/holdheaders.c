/* Opens COUNT connections to 127.0.0.1:PORT and sends on each a request header of SHAPE (one field
 * unless given): "field", the start of a header that never ends, the request line, a Host field
 * and BYTES bytes of one more field; "tiny", the same with BYTES bytes of four-byte fields ("a:"
 * and the line end) instead; "tiny-whole" and "fields-whole", a whole header announcing a body
 * of 100,000 bytes that never comes, with BYTES bytes of four-byte fields, or of 300-byte ones
 * (at most 98 of them). Prints "ready N"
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
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: holdheaders PORT COUNT BYTES HOLD_SECONDS [SHAPE]\n");
    return 2;
  }
  const char *shape = argc == 6 ? argv[5] : "field";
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
  int whole = strcmp(shape, "tiny-whole") == 0 || strcmp(shape, "fields-whole") == 0;
  int tiny = strcmp(shape, "tiny") == 0 || strcmp(shape, "tiny-whole") == 0;
  if (!whole && !tiny && strcmp(shape, "field") != 0) {
    fprintf(stderr, "holdheaders: unknown shape %s\n", shape);
    return 2;
  }
  const char *start = whole ? "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n"
                            : "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  char *request = malloc(strlen(start) + (size_t)bytes + 16);
  size_t length = strlen(start);
  memcpy(request, start, length);
  if (strcmp(shape, "field") == 0) {
    memcpy(request + length, "X-Padding: ", 11);
    length += 11;
    memset(request + length, 'a', (size_t)bytes);
    length += (size_t)bytes;
  } else {
    size_t line = tiny ? 4 : 300;
    for (long at = 0; at + (long)line <= bytes && (tiny || at / 300 < 98); at += (long)line) {
      memcpy(request + length, "a:", 2);
      memset(request + length + 2, 'v', line - 4);
      memcpy(request + length + line - 2, "\r\n", 2);
      length += line;
    }
  }
  if (whole) {
    memcpy(request + length, "\r\n", 2);
    length += 2;
  }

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
