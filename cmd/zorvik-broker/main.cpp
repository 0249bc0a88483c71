// zorvik-broker: answers a POST on one configured path by reloading one NSD zone.
#include <string.h>

#include <cstdlib>
#include <string>

#include "budget.hpp"
#include "configuration.hpp"
#include "control.hpp"
#include "descriptors.hpp"
#include "logger.hpp"
#include "process.hpp"
#include "runqueue.hpp"
#include "server.hpp"
#include "servicefigures.hpp"
#include "signals.hpp"
#include "status.hpp"
#include "systemd.hpp"

namespace {

[[noreturn]] void Fatal(const errors::Error& err) {
  logger::Print(logger::Priority::Error, err.Message());
  logger::Flush(budget::kLogFlush);
  std::exit(1);
}

std::string StoppedLine(const httpserver::Stopped& stopped, int signal, std::size_t commandsEnded) {
  const char* name = signal != 0 ? ::sigabbrev_np(signal) : nullptr;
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

// Applies the configuration, serves until a stop has finished, and tears down: each object is
// made before what uses it, and so outlives it.
int Serve(int handedOver) {
  Status status(budget::kStatusInterval);
  process::RunQueue reloads(budget::kCommandsAtOnce,
                            {budget::kOutputKept, budget::kCommandTimeLimit, budget::kCommandGrace},
                            budget::kAnswerTime);
  Configuration configuration(reloads, status, handedOver);
  httpserver::Server server(configuration.Handler(), httpserver::kServiceTimeouts,
                            httpserver::kServiceLimits);
  Control control(server, configuration);
  // Before the configuration is applied: what it holds counts when the descriptors are shared out,
  // and a stop asked for from the moment the listener opens is carried out once serving begins.
  if (auto caught = control.Catch(); !caught) Fatal(caught.error());
  if (auto spawning = process::StartSpawner(); !spawning) Fatal(spawning.error());
  if (auto applied = configuration.Apply(server); !applied) Fatal(applied.error());
  if (auto started = control.Start(); !started) Fatal(started.error());
  auto served = server.Serve();
  control.Stop();
  if (!served) Fatal(served.error());
  const std::size_t commandsEnded = process::EndRunning(budget::kCommandGrace);
  logger::Print(logger::Priority::Info, StoppedLine(*served, control.StopSignal(), commandsEnded));
  return 0;
}

}  // namespace

int main() {  // command-line arguments are ignored
  // First, before any descriptor of the service's own is opened: those systemd hands over begin
  // at 3, and the ones not taken are closed, however many LISTEN_FDS counts.
  const int handedOver = systemd::TakeListener();
  logger::SetLimits({.Queue = budget::kLogQueue,
                     .Line = budget::kLogLine,
                     .ClientLines = budget::kClientLines,
                     .Round = budget::kLogRound});
  descriptors::OpenStandard();
  signals::Prepare(Control::Signals());
  const int exitStatus = Serve(handedOver);
  logger::Flush(budget::kLogFlush);
  return exitStatus;
}
