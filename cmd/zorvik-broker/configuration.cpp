#include "configuration.hpp"

#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

#include "budget.hpp"
#include "config.hpp"
#include "descriptors.hpp"
#include "logger.hpp"
#include "systemd.hpp"
#include "text.hpp"

namespace {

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

// "NAME "OLD" became "NEW"" for each setting that changed, joined by ", ".
std::string Changes(const config::BrokerConfig& old, const config::BrokerConfig& now) {
  std::string changes;
  const auto changed = [&changes](std::string_view name, const std::string& before,
                                  const std::string& after) {
    if (before == after) return;
    if (!changes.empty()) changes += ", ";
    changes += std::string(name) + " " + text::Quote(before) + " became " + text::Quote(after);
  };
  changed("Address", old.Address, now.Address);
  changed("Uri", old.Uri, now.Uri);
  changed("ZoneName", old.ZoneName, now.ZoneName);
  changed("ReadTimeout", std::to_string(old.ReadTimeout), std::to_string(now.ReadTimeout));
  changed("WriteTimeout", std::to_string(old.WriteTimeout), std::to_string(now.WriteTimeout));
  return changes.empty() ? "nothing changed" : changes;
}

// The monotonic clock in microseconds, which systemd asks a reload to be stamped with.
std::string MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

// A failure to set up serving, named as the descriptor limit's when it ran out of descriptors.
errors::Error SettingUp(errors::Error err) {
  if (!err.Is(std::errc::too_many_files_open)) return err;
  return errors::Error::Wrap("zorvik-broker: a descriptor limit of " +
                                 std::to_string(descriptors::RaiseLimit()) +
                                 " leaves no room to serve",
                             err);
}

// The descriptors left beside the service's own, shared out between commands and connections.
// A limit too small for every command shrinks their number, with a warning; one too small to
// serve at all fails.
std::expected<void, errors::Error> ShareDescriptors(httpserver::Server& server,
                                                    process::RunQueue& reloads) {
  const std::size_t limit = descriptors::RaiseLimit();
  const std::size_t held = descriptors::CountOpen();
  const auto share = budget::ShareDescriptors(limit, held);
  const std::size_t needed = held + budget::kDescriptorsInPassing + budget::kDescriptorsPerCommand +
                             budget::kFewestConnections;
  if (!share) {
    return std::unexpected(
        errors::Error("zorvik-broker: a descriptor limit of " + std::to_string(limit) +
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
  reloads.SetLimit(share->Commands);
  server.CapConnections(share->Connections);
  return {};
}

// Where the first listener came from, for the lines that follow the listening line.
struct Listened {
  bool TakenOver = false;  // the socket systemd kept
  std::string Refused;     // where the kept socket that was not taken was bound, or what it was
  std::string Moved;       // the address moved to, later
};

// The first listener: the socket systemd kept when it is bound where Address says; otherwise a
// new one, the kept one forgotten and stopped first, so that its address is free. Then what
// serving holds beside it, and the descriptors left shared out.
std::expected<Listened, errors::Error> ListenFirst(httpserver::Server& server,
                                                   process::RunQueue& reloads,
                                                   const std::string& address, int handedOver) {
  Listened listened;
  if (handedOver >= 0) {
    auto taken = server.TakeOver(handedOver, address);
    listened.TakenOver = taken.has_value();
    if (!taken) {
      listened.Refused = taken.error();
      systemd::ForgetStoredListener();
    }
  }
  if (auto listening = server.Listen(address); !listening) {
    return std::unexpected(SettingUp(listening.error()));
  }
  if (auto prepared = server.Prepare(); !prepared) {
    return std::unexpected(SettingUp(prepared.error()));
  }
  if (auto shared = ShareDescriptors(server, reloads); !shared) {
    return std::unexpected(shared.error());
  }
  return listened;
}

// The listener moved to `next` when it differs from `inForce`, the socket kept in systemd's store
// replaced with the new one.
std::expected<Listened, errors::Error> MoveIfChanged(httpserver::Server& server,
                                                     const std::string& inForce,
                                                     const std::string& next) {
  if (next == inForce) return Listened{};
  auto moved = server.MoveTo(next);
  if (!moved) return std::unexpected(moved.error());
  // The store holds one listener: the old one is forgotten before the new one is kept.
  systemd::ForgetStoredListener();
  systemd::StoreListener(moved->Descriptor);
  Listened listened;
  listened.Moved = moved->LocalAddress;
  return listened;
}

// The listening socket outlives the process in systemd's store, so that a restart or an upgrade
// refuses no connection: the next start takes it back.
void KeepListenerAcrossRestarts(const httpserver::Server& server, const Listened& listened) {
  if (listened.TakenOver) {
    logger::Print(logger::Priority::Info,
                  "zorvik-broker: info: took over the listening socket that systemd kept");
    return;
  }
  if (!listened.Refused.empty()) {
    logger::Print(logger::Priority::Warning,
                  "zorvik-broker: warning: the listening socket that systemd kept is " +
                      listened.Refused + ", not " + server.LocalAddress() +
                      " as Address says: closed it, and listening on a new one");
  }
  systemd::StoreListener(server.ListenerDescriptor());
}

}  // namespace

httpserver::Handler Configuration::Handler() const {
  return [this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    return ServeWith(inForce_.load(), w, r);
  };
}

std::expected<void, errors::Error> Configuration::Apply(httpserver::Server& server) {
  const std::shared_ptr<const Routes> inForce = inForce_.load();
  const bool starting = inForce == nullptr;
  if (!starting) {
    systemd::Notify("RELOADING=1\nMONOTONIC_USEC=" + MonotonicMicroseconds() +
                    "\nSTATUS=reloading the configuration");
  }
  auto loaded = config::ReadBrokerConfig();
  if (!loaded) return Refuse(loaded.error(), starting);
  const config::BrokerConfig& next = loaded->Config;
  auto routes = MakeRoutes(next, reloads_, status_);
  if (!routes) return Refuse(routes.error(), starting);
  auto listened = starting ? ListenFirst(server, reloads_, next.Address, handedOver_)
                           : MoveIfChanged(server, inForce->Config.Address, next.Address);
  if (!listened) return Refuse(listened.error(), starting);

  inForce_.store(std::move(*routes));
  // Only now, so that a start-up that fails still logs its one line.
  for (const std::string& warning : loaded->Warnings) {
    logger::Print(logger::Priority::Warning, warning);
  }
  if (starting) {
    logger::Print(logger::Priority::Info, ListeningLine(next, server.LocalAddress()));
    KeepListenerAcrossRestarts(server, *listened);
    status_.ListeningOn(server.LocalAddress());
  } else {
    std::string changes = Changes(inForce->Config, next);
    if (!listened->Moved.empty()) {
      changes += " (listening on " + listened->Moved + ")";
      status_.ListeningOn(listened->Moved);
    }
    logger::Print(logger::Priority::Info,
                  "zorvik-broker: info: reloaded the configuration: " + changes);
    status_.Reloaded();
  }
  systemd::Notify("READY=1");
  return {};
}

std::expected<void, errors::Error> Configuration::Refuse(errors::Error why, bool starting) {
  if (starting) return std::unexpected(std::move(why));
  constexpr std::string_view kProgram = "zorvik-broker: ";  // start-up's messages begin so
  std::string reason = why.Message();
  if (reason.starts_with(kProgram)) reason.erase(0, kProgram.size());
  logger::Print(logger::Priority::Error,
                "zorvik-broker: error: the configuration file was refused, the one in use serves "
                "on: " +
                    reason);
  status_.Refused(reason);
  systemd::Notify("READY=1");
  return std::unexpected(std::move(why));
}
