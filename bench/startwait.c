/* Runs a server and reports how long it takes, from just before exec, for 127.0.0.1:PORT to
 * accept a TCP connection. Gives up after 10 s. The server is then stopped (SIGTERM, then
 * SIGKILL after 2 s) through its pid and reaped. Prints "microseconds N". */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

static int Connects(int port) {
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int ok = fd >= 0 && connect(fd, (struct sockaddr *)&address, sizeof address) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

static void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  double until = Now() + 2;
  while (Now() < until) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    usleep(1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: startwait PORT PROGRAM [ARG...]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  if (Connects(port)) {
    fprintf(stderr, "startwait: port %d is already taken\n", port);
    return 1;
  }
  double start = Now();
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  double deadline = start + 10;
  int up = 0;
  while (Now() < deadline) {
    if (Connects(port)) {
      up = 1;
      break;
    }
    if (waitpid(pid, NULL, WNOHANG) == pid) {
      fprintf(stderr, "startwait: %s exited before listening\n", argv[2]);
      return 1;
    }
    usleep(100);
  }
  double elapsed = Now() - start;
  Stop(pid);
  if (!up) {
    fprintf(stderr, "startwait: %s did not listen within 10 s\n", argv[2]);
    return 1;
  }
  printf("microseconds %.0f\n", elapsed * 1e6);
  return 0;
}
