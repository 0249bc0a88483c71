/*
 * Runs a signal loop on one thread: Catch registers the signals, Start arms the first wait and
 * launches the thread, and each delivery passes through Handle before the next wait is armed.
 * Signals are therefore handled one at a time, and a slow configuration reload holds up the next
 * one. The first SIGTERM or SIGINT sets stopSignal_, after which a SIGHUP gets a warning instead
 * of a reload. Catch must have succeeded before Start, since Wait dereferences signals_.
 */
#include "control.hpp"

#include <signal.h>
#include <string.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <string>
#include <system_error>

#include "logger.hpp"
#include "signals.hpp"
#include "systemd.hpp"

namespace {

std::string SignalName(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX)
    return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(signal);
}

}  // namespace

std::vector<int> Control::Signals() {
  std::vector<int> signals = {SIGHUP,  SIGUSR1, SIGUSR2, SIGQUIT,   SIGALRM, SIGVTALRM,
                              SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU, SIGXFSZ};
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

std::expected<void, errors::Error> Control::Catch() {
  try {
    signals_.emplace(loop_, SIGTERM, SIGINT);
    for (const int signal : Signals()) signals_->add(signal);
  } catch (const boost::system::system_error& e) {  // what Asio throws, out of descriptors
    // The set may already hold some of the signals when a later one throws, so it is dropped
    // whole.
    signals_.reset();
    return std::unexpected(errors::Error(
        "zorvik-broker: cannot catch signals: " + errors::SystemText(e.code().value()),
        std::error_code(e.code().value(), std::generic_category())));
  }
  return {};
}

std::expected<void, errors::Error> Control::Start() {
  // Armed before the thread exists, because run() returns at once when the loop has no work.
  Wait();
  try {
    thread_ = std::thread([this] { loop_.run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(
        errors::Error("zorvik-broker: cannot start the thread that handles signals: " +
                      errors::SystemText(e.code().value())));
  }
  return {};
}

void Control::Stop() {
  if (!thread_.joinable()) return;
  // Run on the loop itself, the stop takes its turn after the handler in progress, and the join
  // waits for both.
  boost::asio::post(loop_, [this] { loop_.stop(); });
  thread_.join();
}

Control::~Control() {
  // The thread must be gone before signals_ is reset, as its handlers use that set.
  Stop();
  const std::vector<int> handled = Signals();
  signals::IgnoreAgain(handled, [this] { signals_.reset(); });
}

void Control::Wait() {
  signals_->async_wait([this](const boost::system::error_code& ec, int signal) {
    // An error, such as a cancelled wait, ends the chain: no further wait is armed.
    if (ec) return;
    // An exception that escaped here would leave run() and end the process through std::terminate.
    try {
      Handle(signal);
    } catch (const std::exception& e) {
      logger::Print(logger::Priority::Error, "zorvik-broker: error: handling " +
                                                 SignalName(signal) + " failed: " + e.what());
    }
    Wait();
  });
}

void Control::Handle(int signal) {
  if (signal == SIGTERM || signal == SIGINT) {
    BeginStop(signal);
    return;
  }
  if (stopSignal_ != 0) {
    logger::Print(logger::Priority::Warning, "zorvik-broker: warning: ignored " +
                                                 SignalName(signal) + ": the service is stopping");
    return;
  }
  if (signal == SIGHUP) {
    configuration_.Apply(server_);
    return;
  }
  logger::Print(logger::Priority::Warning,
                "zorvik-broker: warning: ignored " + SignalName(signal) +
                    ": SIGHUP reloads the configuration, SIGTERM or SIGINT stops the service");
}

void Control::BeginStop(int signal) {
  stopSignal_ = signal;
  // SIGTERM's and SIGINT's default action is back, so that a second one ends the service at once.
  boost::system::error_code ignored;
  signals_->remove(SIGTERM, ignored);
  signals_->remove(SIGINT, ignored);
  systemd::Notify("STOPPING=1\nSTATUS=stopping: finishing the requests in flight");
  server_.Shutdown();
}
