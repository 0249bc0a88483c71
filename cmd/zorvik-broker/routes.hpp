// What serves requests under one configuration: the route it registers and the reload handler
// behind it. A configuration read anew replaces them at once for new requests, while requests
// already in hand go on with those they began with.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "config.hpp"
#include "errors.hpp"
#include "handler.hpp"
#include "router.hpp"
#include "runqueue.hpp"
#include "status.hpp"

struct Routes {
  config::BrokerConfig Config;
  router::Router Router;  // Uri routed to a ZorvikBroker made from Config
};

// The routes of `brokerConfig`, their commands run through `reloads` and counted in `status`
// (both must outlive them). Fails as Router::Handle does when Uri is no route pattern.
std::expected<std::shared_ptr<const Routes>, errors::Error> MakeRoutes(
    const config::BrokerConfig& brokerConfig, process::RunQueue& reloads, Status& status);

// The routes new requests are served with; replaced whole, from any thread.
class CurrentRoutes {
 public:
  explicit CurrentRoutes(std::shared_ptr<const Routes> routes) : routes_(std::move(routes)) {}
  std::shared_ptr<const Routes> Get() const { return routes_.load(); }
  void Replace(std::shared_ptr<const Routes> routes) { routes_.store(std::move(routes)); }

  // Serves one request with the routes of the moment, which it holds until it has been answered.
  httpserver::Handler Handler() const;

 private:
  std::atomic<std::shared_ptr<const Routes>> routes_;
};
