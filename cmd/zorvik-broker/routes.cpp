#include "routes.hpp"

#include "zorvikbroker.hpp"

std::expected<std::shared_ptr<const Routes>, errors::Error> MakeRoutes(
    const config::BrokerConfig& brokerConfig, process::RunQueue& reloads, Status& status) {
  auto routes = std::make_shared<Routes>();
  routes->Config = brokerConfig;
  const auto handler = std::make_shared<const ZorvikBroker>(brokerConfig, reloads, status);
  auto added = routes->Router.Handle(
      brokerConfig.Uri, [handler](httpserver::ResponseWriter& w, const httpserver::Request& r) {
        return (*handler)(w, r);
      });
  if (!added) return std::unexpected(added.error());
  return routes;
}

// A coroutine of its own, so that its frame holds the routes while the request is served.
boost::asio::awaitable<void> ServeWith(std::shared_ptr<const Routes> routes,
                                       httpserver::ResponseWriter& w,
                                       const httpserver::Request& r) {
  if (routes == nullptr) {  // none in force yet
    w.WriteHeader(503);
    co_return;
  }
  co_await routes->Router.ServeHttp(w, r);
}
