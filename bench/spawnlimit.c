/* The most reloads per second this machine can run: THREADS threads, each running
 * "sh -c 'nsd-control reload ZONE'" with posix_spawn over and over for SECONDS seconds, reading
 * its output through a pipe until the end and reaping it, as a server must for each reload.
 * Prints "runs N failures F seconds S runs_per_second R self_cpu_us_per_run C", C being this
 * process's own CPU time (user and system, children excluded) per run: what starting, waiting for
 * and reaping a command costs the process that runs it, at the least. The stub nsd-control is
 * found through PATH. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

extern char **environ;

static atomic_long runs;
static atomic_long failures;
static double deadline;
static const char *command;

static int RunOnce(void) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  char *argv[] = {"sh", "-c", (char *)command, NULL};
  pid_t pid;
  int err = posix_spawnp(&pid, "sh", &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (err != 0) {
    close(ends[0]);
    return -1;
  }
  char buffer[4096];
  while (read(ends[0], buffer, sizeof buffer) > 0) {
  }
  close(ends[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static void *Worker(void *unused) {
  (void)unused;
  while (Now() < deadline) {
    if (RunOnce() == 0) {
      atomic_fetch_add(&runs, 1);
    } else {
      atomic_fetch_add(&failures, 1);
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: spawnlimit THREADS SECONDS COMMAND\n");
    return 2;
  }
  int threads = atoi(argv[1]);
  double seconds = atof(argv[2]);
  command = argv[3];
  if (threads < 1 || threads > 1024 || seconds <= 0 || seconds > 600) {
    fprintf(stderr, "spawnlimit: THREADS 1..1024, SECONDS up to 600\n");
    return 2;
  }
  pthread_t *ids = calloc((size_t)threads, sizeof *ids);
  double start = Now();
  deadline = start + seconds;
  for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, Worker, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  double elapsed = Now() - start;
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
               (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
  long total = atomic_load(&runs);
  printf("runs %ld failures %ld seconds %.3f runs_per_second %.1f self_cpu_us_per_run %.1f\n",
         total, atomic_load(&failures), elapsed, (double)total / elapsed,
         total ? cpu * 1e6 / (double)total : 0.0);
  free(ids);
  return atomic_load(&failures) == 0 ? 0 : 1;
}
