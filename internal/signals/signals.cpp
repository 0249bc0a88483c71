/*
 * Sets the actions and masks of the service's signals, by Prepare at start-up and IgnoreAgain at
 * teardown.
 */
#include "signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace signals {

void Prepare(std::span<const int> handledLater) {
  // Collects the signals of both loops, to be unblocked only once their actions are set: one
  // already pending then meets its new action.
  sigset_t relied{};
  sigemptyset(&relied);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT}) {
    ::signal(signal, SIG_DFL);
    sigaddset(&relied, signal);
  }
  for (const int signal : handledLater) {
    ::signal(signal, SIG_IGN);
    sigaddset(&relied, signal);
  }
  ::sigprocmask(SIG_UNBLOCK, &relied, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void IgnoreAgain(std::span<const int> handled, const std::function<void()>& release) {
  sigset_t set{};
  sigemptyset(&set);
  for (const int signal : handled) sigaddset(&set, signal);
  // Restored whole at the end, so that a signal the caller had already blocked stays blocked.
  sigset_t before{};
  ::pthread_sigmask(SIG_BLOCK, &set, &before);
  release();
  // Ignoring a signal that is pending drops it.
  for (const int signal : handled) ::signal(signal, SIG_IGN);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace signals
