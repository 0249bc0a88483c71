/*
 * Rebuilds the running configuration on SIGHUP and logs any other signal it is given as ignored.
 * Reload goes through steps that can each end in Refuse: read the file, make routes from it and,
 * if the address changed, move the listener. The routes in use are replaced after the last of
 * these, so a refusal leaves them as they were. Both outcomes end with READY=1, which closes the
 * RELOADING=1 notice sent at the beginning.
 */
#include "reload.hpp"

#include <signal.h>
#include <string.h>

#include <ctime>
#include <string>
#include <string_view>

#include "logger.hpp"
#include "systemd.hpp"
#include "text.hpp"

namespace {

std::string SignalName(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX)
    return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  // sigabbrev_np leaves off the prefix, giving "HUP" for SIGHUP, and returns null for a number it
  // does not know.
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(signal);
}

// "NAME "OLD" became "NEW"" for each setting that changed, joined by ", ".
std::string Changes(const config::BrokerConfig& old, const config::BrokerConfig& now) {
  std::string changes;
  // A setting without a call below goes unreported: a change to it alone would read "nothing
  // changed".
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
  // 12 s and 345678901 ns give 12000000 + 345678 = 12345678. The seconds are widened first, as the
  // product would overflow 32 bits after some 2147 s.
  return std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

}  // namespace

std::vector<int> Reloader::Signals() {
  std::vector<int> signals = {SIGHUP,  SIGUSR1, SIGUSR2, SIGQUIT,   SIGALRM, SIGVTALRM,
                              SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU, SIGXFSZ};
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

void Reloader::OnSignal(int signal) {
  if (signal == SIGHUP) {
    Reload();
    return;
  }
  logger::Print(logger::Priority::Warning,
                "zorvik-broker: warning: ignored " + SignalName(signal) +
                    ": SIGHUP reloads the configuration, SIGTERM or SIGINT stops the service");
}

void Reloader::Reload() {
  systemd::Notify("RELOADING=1\nMONOTONIC_USEC=" + MonotonicMicroseconds() +
                  "\nSTATUS=reloading the configuration");
  auto loaded = config::ReadBrokerConfig();
  if (!loaded) return Refuse(loaded.error());
  const config::BrokerConfig& next = loaded->Config;
  // Made before the listener is touched, so that a refused Uri cannot leave the service moved to a
  // new address.
  auto routes = MakeRoutes(next, reloads_, status_);
  if (!routes) return Refuse(routes.error());
  const std::shared_ptr<const Routes> current = routes_.Get();
  std::string changes = Changes(current->Config, next);
  // The addresses are compared as text, so another spelling of the same address also goes through
  // MoveTo.
  if (next.Address != current->Config.Address) {
    auto moved = server_.MoveTo(next.Address);
    if (!moved) return Refuse(moved.error());
    // The store holds one listener: the old one is forgotten before the new one is kept.
    systemd::ForgetStoredListener();
    systemd::StoreListener(moved->Descriptor);
    status_.ListeningOn(moved->LocalAddress);
    changes += " (listening on " + moved->LocalAddress + ")";
  }
  routes_.Replace(std::move(*routes));
  for (const std::string& warning : loaded->Warnings) {
    logger::Print(logger::Priority::Warning, warning);
  }
  logger::Print(logger::Priority::Info,
                "zorvik-broker: info: reloaded the configuration: " + changes);
  status_.Reloaded();
  systemd::Notify("READY=1");
}

void Reloader::Refuse(const errors::Error& why) {
  constexpr std::string_view kProgram = "zorvik-broker: ";  // start-up's messages begin so
  std::string reason = why.Message();
  // "zorvik-broker: X" becomes "X", since the log line below brings its own prefix; a message that
  // begins otherwise is kept whole.
  if (reason.starts_with(kProgram)) reason.erase(0, kProgram.size());
  logger::Print(logger::Priority::Error,
                "zorvik-broker: error: the configuration file was refused, the one in use serves "
                "on: " +
                    reason);
  status_.Refused(reason);
  systemd::Notify("READY=1");
}
