// zorvik-broker: answers a POST on one configured path by reloading one NSD zone.
#include <chrono>
#include <cstdlib>

#include "config.hpp"
#include "logger.hpp"
#include "router.hpp"
#include "server.hpp"
#include "signals.hpp"
#include "zorvikbroker.hpp"

namespace {

constexpr httpserver::Timeouts kTimeouts{
    .Read = std::chrono::seconds(5),
    .Write = std::chrono::seconds(10),
    .Idle = std::chrono::seconds(120),
};

[[noreturn]] void Fatal(const errors::Error& err) {
  logger::Print(err.Message());
  logger::Flush();
  std::exit(1);
}

}  // namespace

int main() {  // command-line arguments are ignored
  signals::Prepare();
  auto loaded = config::ReadBrokerConfig();
  if (!loaded) Fatal(loaded.error());
  brokerConfig = std::move(*loaded);

  router::Router routes;
  if (auto added = routes.Handle(brokerConfig.Uri, ZorvikBroker); !added) Fatal(added.error());

  httpserver::Handler serveRoutes = [&routes](httpserver::ResponseWriter& w,
                                              const httpserver::Request& r) {
    return routes.ServeHttp(w, r);
  };
  Fatal(httpserver::ListenAndServe(brokerConfig.Address, serveRoutes, kTimeouts));
}
