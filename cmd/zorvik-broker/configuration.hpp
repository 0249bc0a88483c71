// The configuration in force, and the one way to apply a configuration file, at start-up and on
// SIGHUP alike: read it, build its routes, listen on its Address (or move there), put the routes in
// force, log it, show it in the status line, tell systemd the service is ready.
#pragma once

#include <atomic>
#include <expected>
#include <memory>

#include "errors.hpp"
#include "handler.hpp"
#include "routes.hpp"
#include "runqueue.hpp"
#include "server.hpp"
#include "status.hpp"

class Configuration {
 public:
  // The routes' commands run through `reloads` and are counted in `status`; both must outlive it.
  // `handedOver` is the listening socket systemd handed back (-1 for none), which the first Apply
  // takes over or replaces.
  Configuration(process::RunQueue& reloads, Status& status, int handedOver)
      : reloads_(reloads), status_(status), handedOver_(handedOver) {}

  // Serves each request with the routes in force when it arrives, which it holds until the
  // request has been answered; a request before any is in force is answered 503.
  httpserver::Handler Handler() const;

  // Applies the configuration file. The first time, before serving: the listener opened at Address
  // (the socket systemd kept taken over when it is bound there) and the descriptors shared out
  // between commands and connections; a failure is returned for the caller to end the service
  // with, nothing of it in force. Later, on SIGHUP while serving, from a thread that does not
  // serve: the listener moved when Address changed, and a file that fails (unreadable, not valid,
  // a Uri that is no route, an Address that cannot be opened) refused: logged at error priority
  // and shown in the status line while the configuration in force serves on, its failure
  // returned only to tell. One that is applied serves every request from then on; requests in
  // hand finish under the one they began with.
  std::expected<void, errors::Error> Apply(httpserver::Server& server);

 private:
  std::expected<void, errors::Error> Refuse(errors::Error why, bool starting);

  process::RunQueue& reloads_;
  Status& status_;
  int handedOver_;
  std::atomic<std::shared_ptr<const Routes>> inForce_;
};
