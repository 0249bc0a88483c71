// What serves requests under one configuration: the route it registers and the reload handler
// behind it, made whole from the configuration and never changed after.
#pragma once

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

// Serves one request with `routes`, which it holds until the request has been answered; 503 when
// there are none.
boost::asio::awaitable<void> ServeWith(std::shared_ptr<const Routes> routes,
                                       httpserver::ResponseWriter& w, const httpserver::Request& r);
