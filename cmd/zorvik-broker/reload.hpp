// What the service does with the signals it is sent beside SIGTERM and SIGINT, which stop it:
// SIGHUP reads the configuration file again, and each other signal that would end it is ignored
// with a line.
#pragma once

#include <vector>

#include "errors.hpp"
#include "routes.hpp"
#include "runqueue.hpp"
#include "server.hpp"
#include "status.hpp"

class Reloader {
 public:
  // Everything given must outlive the Reloader.
  Reloader(httpserver::Server& server, CurrentRoutes& routes, process::RunQueue& reloads,
           Status& status)
      : server_(server), routes_(routes), reloads_(reloads), status_(status) {}

  // The signals OnSignal handles: SIGHUP, and those whose default action would end the service
  // but that mean nothing to it (SIGUSR1, SIGUSR2, SIGQUIT, SIGALRM, the real-time signals...).
  static std::vector<int> Signals();

  // On the thread the server handles signals on. For SIGHUP: reads the configuration file; one
  // that is refused (unreadable, not valid, a Uri that is no route, an Address that cannot be
  // opened) is logged at error priority and shown in the status line, and the configuration in
  // use serves on. One that is accepted serves every request from then on (requests in hand
  // finish under the one they began with), a new Address opened beside the old before the old
  // one is closed; one line says what changed.
  void OnSignal(int signal);

 private:
  void Reload();
  void Refuse(const errors::Error& why);

  httpserver::Server& server_;
  CurrentRoutes& routes_;
  process::RunQueue& reloads_;
  Status& status_;
};
