/* Sends COUNT POSTs to PATH on 127.0.0.1:PORT at once, each on a connection of its own: opens
 * every connection first and lets the server accept them, then writes every request in one sweep
 * and waits, up to TIMEOUT seconds, for every reply. Prints
 * "sent N seconds_to_last S statuses CODE:COUNT...", S being the time from the first request
 * written to the last whole reply read, and status 0 counting the connections that gave no whole
 * reply (closed, timed out, or malformed). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"

enum { kReplyRoom = 2048, kStatuses = 8 };

struct Connection {
  int fd;
  int status; /* 0 until the reply is whole, then its code, or -1 for no reply */
  size_t have;
  char reply[kReplyRoom];
};

static int RaiseFileLimit(int count) {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  rlim_t want = (rlim_t)count + 64;
  if (limit.rlim_cur >= want) return 0;
  if (limit.rlim_max < want) limit.rlim_max = want; /* works as root */
  limit.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &limit);
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: burst PORT COUNT PATH TIMEOUT_SECONDS\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int count = atoi(argv[2]);
  const char *path = argv[3];
  double timeout = atof(argv[4]);
  if (port <= 0 || port > 65535 || count < 1 || count > 50000 || timeout <= 0 || timeout > 600) {
    fprintf(stderr, "burst: bad arguments\n");
    return 2;
  }
  if (RaiseFileLimit(count) != 0) {
    perror("burst: setrlimit");
    return 1;
  }
  char request[512];
  int requestLength =
      snprintf(request, sizeof request,
               "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", path);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  struct Connection *connections = calloc((size_t)count, sizeof *connections);
  int poller = epoll_create1(EPOLL_CLOEXEC);
  if (connections == NULL || poller < 0) {
    perror("burst");
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    struct Connection *c = &connections[i];
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0 || connect(c->fd, (struct sockaddr *)&address, sizeof address) != 0) {
      fprintf(stderr, "burst: connection %d: %s\n", i, strerror(errno));
      return 1;
    }
    fcntl(c->fd, F_SETFL, O_NONBLOCK);
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(poller, EPOLL_CTL_ADD, c->fd, &event);
  }
  /* Well within the server's read timeout, which runs from accept for a first request. */
  usleep(500 * 1000);

  double start = Now();
  int pending = count;
  for (int i = 0; i < count; ++i) {
    /* A fresh socket's send buffer takes a short request whole. */
    if (write(connections[i].fd, request, (size_t)requestLength) != requestLength) {
      connections[i].status = -1;
      --pending;
    }
  }
  double deadline = start + timeout;
  double last = start;
  struct epoll_event events[256];
  while (pending > 0) {
    double left = deadline - Now();
    if (left <= 0) break;
    int ready = epoll_wait(poller, events, 256, (int)(left * 1000) + 1);
    if (ready < 0 && errno != EINTR) break;
    for (int e = 0; e < ready; ++e) {
      struct Connection *c = events[e].data.ptr;
      if (c->status != 0) continue;
      ssize_t n = read(c->fd, c->reply + c->have, sizeof c->reply - c->have);
      if (n < 0 && errno == EAGAIN) continue;
      if (n > 0) c->have += (size_t)n;
      c->status = n > 0 ? ReplyStatus(c->reply, c->have, sizeof c->reply) : -1;
      if (c->status == 0) continue;
      if (c->status > 0) last = Now();
      epoll_ctl(poller, EPOLL_CTL_DEL, c->fd, NULL);
      --pending;
    }
  }

  int codes[kStatuses] = {0};
  int tallies[kStatuses] = {0};
  int kinds = 0;
  for (int i = 0; i < count; ++i) {
    int code = connections[i].status > 0 ? connections[i].status : 0;
    int k = 0;
    while (k < kinds && codes[k] != code) ++k;
    if (k == kinds && kinds < kStatuses) codes[kinds++] = code;
    if (k < kinds) ++tallies[k];
    close(connections[i].fd);
  }
  printf("sent %d seconds_to_last %.3f statuses", count, last - start);
  for (int k = 0; k < kinds; ++k) printf(" %d:%d", codes[k], tallies[k]);
  printf("\n");
  close(poller);
  free(connections);
  return 0;
}
