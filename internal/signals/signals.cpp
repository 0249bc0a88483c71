#include "signals.hpp"

#include <signal.h>

#include <initializer_list>

namespace signals {

void Prepare() {
  sigset_t relied{};
  sigemptyset(&relied);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT}) {
    ::signal(signal, SIG_DFL);
    sigaddset(&relied, signal);
  }
  ::sigprocmask(SIG_UNBLOCK, &relied, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace signals
