#include "zorvikbroker.hpp"

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "budget.hpp"
#include "logger.hpp"
#include "runqueue.hpp"
#include "systemd.hpp"

config::BrokerConfig brokerConfig;

namespace {

// What systemctl status shows: where the service listens, the reloads it answered since it
// started, and its last failure.
struct Tally {
  std::mutex mutex;
  std::string listeningOn;
  std::size_t answered = 0;
  std::size_t failed = 0;
  std::string lastFailure;  // "YYYY/MM/DD HH:MM:SS: ERROR", stamped as the log is
};

Tally& TheTally() {
  static Tally tally;
  return tally;
}

std::string StatusLine() {
  Tally& tally = TheTally();
  std::lock_guard lock(tally.mutex);
  std::string line = "listening on " + tally.listeningOn;
  if (tally.answered == 0) return line + "; no reload asked for yet";
  line += "; " + std::to_string(tally.answered) + " reloads answered, " +
          std::to_string(tally.failed) + " failed";
  if (!tally.lastFailure.empty()) line += ", the last at " + tally.lastFailure;
  return line;
}

systemd::Status& TheStatus() {
  static systemd::Status status(StatusLine);
  return status;
}

void Count(const process::Result& result, std::size_t answered) {
  Tally& tally = TheTally();
  std::lock_guard lock(tally.mutex);
  tally.answered += answered;
  if (!result.Err) return;
  tally.failed += answered;
  tally.lastFailure = logger::TimeStamp(std::time(nullptr)) + ": " + result.Err->Message();
}

// A failed command is logged once, however many requests it answered: the error, then its output.
void LogFailure(const process::Result& result, std::size_t answered) {
  if (!result.Err) return;
  logger::Print(
      logger::Priority::Error,
      "zorvik-broker: error: unable to execute nsd-control, error was: " + result.Err->Message());
  logger::Print(logger::Priority::Info,
                "zorvik-broker: info: nsd-control output was: ", std::string(result.Output));
  if (result.OutputLeftOut != 0) {
    logger::Print(logger::Priority::Info,
                  "zorvik-broker: info: " + std::to_string(result.OutputLeftOut) +
                      " more bytes of nsd-control output were left out");
  }
  if (answered > 1) {
    logger::Print(logger::Priority::Info, "zorvik-broker: info: that command answered " +
                                              std::to_string(answered) + " requests");
  }
}

// A command has ended: logged when it failed, and counted for the status line.
void Ended(const process::Result& result, std::size_t answered,
           const boost::asio::any_io_executor& executor) {
  LogFailure(result, answered);
  Count(result, answered);
  TheStatus().Changed(executor);
}

// The reload command, run for the POSTs: a bounded number at once, a burst sharing them.
process::RunQueue& Reloads() {
  // The zone name goes to the shell as it stands: it is the operator's own configuration.
  static process::RunQueue reloads(budget::kCommandsAtOnce,
                                   {"sh", "-c", "nsd-control reload " + brokerConfig.ZoneName},
                                   budget::kOutputKept, Ended);
  return reloads;
}

}  // namespace

void StartStatus(const std::string& listeningOn) {
  {
    Tally& tally = TheTally();
    std::lock_guard lock(tally.mutex);
    tally.listeningOn = listeningOn;
  }
  TheStatus().SendNow();
}

boost::asio::awaitable<void> ZorvikBroker(httpserver::ResponseWriter& w,
                                          const httpserver::Request& r) {
  if (r.Method() != "POST") {
    logger::Print(logger::Priority::Error,
                  "zorvik-broker: error: bad connect method: " + std::string(r.Method()));
    w.SetHeader("Allow", "POST");
    w.WriteHeader(405);
    co_return;
  }

  const std::shared_ptr<const process::Result> result = co_await Reloads().Run();
  // Given up before its command answered (the write timeout, or the client gone): the server
  // logs that the reply was not sent.
  if (!result) co_return;
  if (result->Err) {
    w.WriteHeader(500);
    w.Write("Zone Not Reloaded");
    co_return;
  }
  w.WriteHeader(200);
  w.Write("Zone Reloaded");
}
