// zorvik-broker: answers a POST on one configured path by reloading one NSD zone.
#include <string.h>

#include <cstdlib>
#include <string>

#include "budget.hpp"
#include "config.hpp"
#include "descriptors.hpp"
#include "logger.hpp"
#include "process.hpp"
#include "reload.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "server.hpp"
#include "servicefigures.hpp"
#include "signals.hpp"
#include "status.hpp"
#include "systemd.hpp"
#include "text.hpp"

namespace {

[[noreturn]] void Fatal(const errors::Error& err) {
  logger::Print(logger::Priority::Error, err.Message());
  logger::Flush(budget::kLogFlush);
  std::exit(1);
}

// A failure to set up serving, named as the descriptor limit's when it ran out of descriptors.
[[noreturn]] void FatalSettingUp(const errors::Error& err) {
  if (!err.Is(std::errc::too_many_files_open)) Fatal(err);
  Fatal(errors::Error::Wrap("zorvik-broker: a descriptor limit of " +
                                std::to_string(descriptors::RaiseLimit()) +
                                " leaves no room to serve",
                            err));
}

// What the service is doing, in the terms a client uses: the address as bound, the request target
// to send, the zone it reloads.
std::string ListeningLine(const config::BrokerConfig& brokerConfig,
                          const std::string& boundAddress) {
  std::string line = "zorvik-broker: info: listening on " + boundAddress + ", POST " +
                     router::EscapePath(brokerConfig.Uri);
  if (brokerConfig.Uri.ends_with('/')) line += " (and every path beneath it)";
  if (brokerConfig.ZoneName.empty()) return line + " reloads every zone";
  return line + " reloads zone " + text::Quote(brokerConfig.ZoneName);
}

std::string StoppedLine(const httpserver::Stopped& stopped, std::size_t commandsEnded) {
  const char* name = stopped.Signal != 0 ? ::sigabbrev_np(stopped.Signal) : nullptr;
  std::string line = "zorvik-broker: info: stopped on " +
                     (name != nullptr ? "SIG" + std::string(name) : std::string("request")) + ": " +
                     std::to_string(stopped.Finished) + " requests in flight were finished";
  if (stopped.Cut != 0) {
    line += ", " + std::to_string(stopped.Cut) + " connections were cut at the stop's time limit";
  }
  if (commandsEnded != 0) {
    line += ", " + std::to_string(commandsEnded) + " commands still running then were ended";
  }
  return line;
}

// The descriptors left beside the service's own, shared out between commands and connections.
// A limit too small for every command shrinks their number, with a warning; one too small to
// serve at all ends the service.
budget::DescriptorShare ShareDescriptors() {
  const std::size_t limit = descriptors::RaiseLimit();
  const std::size_t held = descriptors::CountOpen();
  const auto share = budget::ShareDescriptors(limit, held);
  const std::size_t needed = held + budget::kDescriptorsInPassing + budget::kDescriptorsPerCommand +
                             budget::kFewestConnections;
  if (!share) {
    Fatal(errors::Error("zorvik-broker: a descriptor limit of " + std::to_string(limit) +
                        " leaves no room to serve: the service holds " + std::to_string(held) +
                        " itself and needs at least " + std::to_string(needed) +
                        " (one command and " + std::to_string(budget::kFewestConnections) +
                        " connections); raise it (LimitNOFILE=, ulimit -n)"));
  }
  if (share->Commands < budget::kCommandsAtOnce) {
    const std::size_t wanted = held + budget::kDescriptorsKeptBack + budget::kEnoughConnections;
    logger::Print(logger::Priority::Warning,
                  "zorvik-broker: warning: a descriptor limit of " + std::to_string(limit) +
                      " leaves room for " + std::to_string(share->Commands) +
                      " commands at once, not " + std::to_string(budget::kCommandsAtOnce) +
                      ", beside " + std::to_string(share->Connections) +
                      " connections (the service holds " + std::to_string(held) + " itself); " +
                      std::to_string(wanted) + " would give every command room");
  }
  return *share;
}

// What became of the listening socket that systemd kept, if it kept one.
struct Kept {
  bool TakenOver = false;
  std::string Refused;  // where the one refused was bound, or what it was
};

// The listener: the socket systemd kept when it is bound where Address says; otherwise a new one,
// the kept one forgotten and stopped first, so that its address is free.
Kept Listen(httpserver::Server& server) {
  Kept kept;
  if (const int fd = systemd::TakeListener(); fd >= 0) {
    auto taken = server.TakeOver(fd);
    kept.TakenOver = taken.has_value();
    if (!taken) {
      kept.Refused = taken.error();
      systemd::ForgetStoredListener();
    }
  }
  if (auto listened = server.Listen(); !listened) FatalSettingUp(listened.error());
  return kept;
}

// The listening socket outlives the process in systemd's store, so that a restart or an upgrade
// refuses no connection: the next start takes it back.
void KeepListenerAcrossRestarts(const httpserver::Server& server, const Kept& kept) {
  if (kept.TakenOver) {
    logger::Print(logger::Priority::Info,
                  "zorvik-broker: info: took over the listening socket that systemd kept");
    return;
  }
  if (!kept.Refused.empty()) {
    logger::Print(logger::Priority::Warning,
                  "zorvik-broker: warning: the listening socket that systemd kept is " +
                      kept.Refused + ", not " + server.LocalAddress() +
                      " as Address says: closed it, and listening on a new one");
  }
  systemd::StoreListener(server.ListenerDescriptor());
}

}  // namespace

int main() {  // command-line arguments are ignored
  descriptors::OpenStandard();
  signals::Prepare(Reloader::Signals());
  auto loaded = config::ReadBrokerConfig();
  if (!loaded) Fatal(loaded.error());
  const config::BrokerConfig brokerConfig = std::move(loaded->Config);

  Status status(budget::kStatusInterval);
  process::RunQueue reloads(budget::kCommandsAtOnce,
                            {budget::kOutputKept, budget::kCommandTimeLimit, budget::kCommandGrace},
                            budget::kAnswerTime);
  auto routes = MakeRoutes(brokerConfig, reloads, status);
  if (!routes) Fatal(routes.error());
  CurrentRoutes current(std::move(*routes));

  if (auto spawning = process::StartSpawner(); !spawning) Fatal(spawning.error());
  httpserver::Server server(brokerConfig.Address, current.Handler(), httpserver::kServiceTimeouts,
                            httpserver::kServiceLimits);
  Reloader reloader(server, current, reloads, status);
  server.HandleSignals(Reloader::Signals(), [&reloader](int signal) { reloader.OnSignal(signal); });
  const Kept kept = Listen(server);
  if (auto prepared = server.Prepare(); !prepared) FatalSettingUp(prepared.error());
  const auto share = ShareDescriptors();
  reloads.SetLimit(share.Commands);
  server.CapConnections(share.Connections);
  // Only now, so that a start-up that fails still logs its one line.
  for (const std::string& warning : loaded->Warnings) {
    logger::Print(logger::Priority::Warning, warning);
  }
  logger::Print(logger::Priority::Info, ListeningLine(brokerConfig, server.LocalAddress()));
  KeepListenerAcrossRestarts(server, kept);
  server.OnStopping(
      [] { systemd::Notify("STOPPING=1\nSTATUS=stopping: finishing the requests in flight"); });
  status.ListeningOn(server.LocalAddress());
  systemd::Notify("READY=1");
  auto served = server.Serve();
  if (!served) Fatal(served.error());
  const std::size_t commandsEnded = process::EndRunning(budget::kCommandGrace);
  logger::Print(logger::Priority::Info, StoppedLine(*served, commandsEnded));
  logger::Flush(budget::kLogFlush);
  // Not a return: after a stop cut short by its limit, the event loops still hold coroutines
  // whose waits belong to one another's loops (a request waiting for a command that another
  // loop's thread runs), and tearing the loops down one after another would touch what is gone.
  std::exit(0);
}
