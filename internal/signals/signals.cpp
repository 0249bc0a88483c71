#include "signals.hpp"

#include <signal.h>

#include <initializer_list>

namespace signals {

void Prepare(std::span<const int> handledLater) {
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

}  // namespace signals
