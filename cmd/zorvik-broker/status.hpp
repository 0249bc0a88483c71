// What systemctl status shows for the service: where it listens, the reloads it answered and how
// many failed since it started, and its last failure. Sent to systemd as it changes, at most once
// an interval.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "process.hpp"
#include "systemd.hpp"

class Status {
 public:
  explicit Status(std::chrono::milliseconds interval);
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // Sets where the service listens and sends the line now.
  void ListeningOn(const std::string& address);

  // Counts a command's result for each request it answered; the line goes out on `executor`
  // within an interval. From any thread.
  void Counted(const process::Result& result, std::size_t answered,
               const boost::asio::any_io_executor& executor);

  // The configuration file was read again and refused for `why`, which the line shows until one
  // is accepted (Reloaded); the line goes out now.
  void Refused(const std::string& why);
  void Reloaded();

  // "listening on ADDRESS; no reload asked for yet", or "listening on ADDRESS; N reloads
  // answered, M failed[, the last at YYYY/MM/DD HH:MM:SS: ERROR]", then, after a configuration
  // file was refused, "; the configuration file was refused at YYYY/MM/DD HH:MM:SS: WHY".
  std::string Line();

 private:
  std::mutex mutex_;
  std::string listeningOn_;
  std::size_t answered_ = 0;
  std::size_t failed_ = 0;
  std::string lastFailure_;  // "YYYY/MM/DD HH:MM:SS: ERROR", stamped as the log is
  std::string refused_;      // "YYYY/MM/DD HH:MM:SS: WHY", or empty
  systemd::Status sender_;
};
