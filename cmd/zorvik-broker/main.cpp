// zorvik-broker: answers a POST on one configured path by reloading one NSD zone.
#include <chrono>
#include <cstdlib>
#include <string>

#include "config.hpp"
#include "logger.hpp"
#include "process.hpp"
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

// What the service is doing, in the terms a client uses: the address as bound, the request target
// to send, the zone it reloads.
std::string ListeningLine(const std::string& boundAddress) {
  std::string line = "zorvik-broker: info: listening on " + boundAddress + ", POST " +
                     router::EscapePath(brokerConfig.Uri);
  if (brokerConfig.Uri.ends_with('/')) line += " (and every path beneath it)";
  if (brokerConfig.ZoneName.empty()) return line + " reloads every zone";
  return line + " reloads zone " + config::Quote(brokerConfig.ZoneName);
}

}  // namespace

int main() {  // command-line arguments are ignored
  signals::Prepare();
  auto loaded = config::LoadBrokerConfig();
  if (!loaded) Fatal(loaded.error());
  brokerConfig = std::move(loaded->Config);

  router::Router routes;
  if (auto added = routes.Handle(brokerConfig.Uri, ZorvikBroker); !added) Fatal(added.error());

  httpserver::Handler serveRoutes = [&routes](httpserver::ResponseWriter& w,
                                              const httpserver::Request& r) {
    return routes.ServeHttp(w, r);
  };
  if (auto spawning = process::StartSpawner(); !spawning) Fatal(spawning.error());
  httpserver::Server server(brokerConfig.Address, serveRoutes, kTimeouts);
  if (auto listening = server.Listen(); !listening) Fatal(listening.error());
  // Only now, so that a start-up that fails still logs its one line.
  for (const std::string& warning : loaded->Warnings) logger::Print(warning);
  logger::Print(ListeningLine(server.LocalAddress()));
  Fatal(server.Serve());
}
