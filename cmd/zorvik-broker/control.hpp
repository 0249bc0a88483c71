// What the service does with the signals it is sent, on a thread of its own with a loop of its
// own, so that applying a configuration (a file read, a name looked up) delays no reply: SIGTERM
// and SIGINT stop it gracefully (a second one ends it at once), SIGHUP applies the configuration
// file again, and each other signal that would end it is ignored with a line.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <expected>
#include <optional>
#include <thread>
#include <vector>

#include "configuration.hpp"
#include "errors.hpp"
#include "server.hpp"

class Control {
 public:
  // The signals it handles beside SIGTERM and SIGINT: SIGHUP, and those whose default action would
  // end the service but that mean nothing to it (SIGUSR1, SIGUSR2, SIGQUIT, SIGALRM, the
  // real-time signals...).
  static std::vector<int> Signals();

  // `server` and `configuration` must outlive it.
  Control(httpserver::Server& server, Configuration& configuration)
      : server_(server), configuration_(configuration) {}
  // Stops it if it runs; the signals it handled are then ignored, but SIGTERM and SIGINT.
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Catches the signals from now on; those that come before Start are handled once it is called.
  // Fails with "zorvik-broker: cannot catch signals: REASON".
  std::expected<void, errors::Error> Catch();

  // Handles the signals on a thread of its own, until Stop. Fails with "zorvik-broker: cannot
  // start the thread that handles signals: REASON".
  std::expected<void, errors::Error> Start();

  // Ends the thread, once a configuration it is applying has been applied.
  void Stop();

  // The signal that began a stop, or 0 when none did.
  int StopSignal() const { return stopSignal_; }

 private:
  void Wait();
  void Handle(int signal);
  void BeginStop(int signal);

  httpserver::Server& server_;
  Configuration& configuration_;
  boost::asio::io_context loop_{1};
  std::optional<boost::asio::signal_set> signals_;
  std::thread thread_;
  std::atomic<int> stopSignal_{0};
};
