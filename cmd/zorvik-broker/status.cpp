/*
 * Keeps the counts and messages behind the status line and builds the line afresh whenever sender_
 * calls back into Line. Each update changes its fields under mutex_ and releases it before calling
 * sender_, because Line takes the same non-recursive mutex and would deadlock if called with it
 * held.
 */
#include "status.hpp"

#include <ctime>

#include "logger.hpp"

Status::Status(std::chrono::milliseconds interval) : sender_(interval, [this] { return Line(); }) {}

void Status::ListeningOn(const std::string& address) {
  {
    std::lock_guard lock(mutex_);
    listeningOn_ = address;
  }
  sender_.SendNow();
}

void Status::Counted(const process::Result& result, std::size_t answered,
                     const boost::asio::any_io_executor& executor) {
  {
    std::lock_guard lock(mutex_);
    answered_ += answered;
    if (result.Err) {
      // Failures are counted within answered_ too, so failed_ never exceeds it.
      failed_ += answered;
      lastFailure_ = logger::TimeStamp(std::time(nullptr)) + ": " + result.Err->Message();
    }
  }
  sender_.Changed(executor);
}

void Status::Refused(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    refused_ = logger::TimeStamp(std::time(nullptr)) + ": " + why;
  }
  sender_.SendNow();
}

void Status::Reloaded() {
  {
    std::lock_guard lock(mutex_);
    refused_.clear();
  }
  sender_.SendNow();
}

std::string Status::Line() {
  std::lock_guard lock(mutex_);
  std::string line = "listening on " + listeningOn_;
  if (answered_ == 0) {
    line += "; no reload asked for yet";
  } else {
    line += "; " + std::to_string(answered_) + " reloads answered, " + std::to_string(failed_) +
            " failed";
    // A later success does not clear lastFailure_, so the last failure stays in the line.
    if (!lastFailure_.empty()) line += ", the last at " + lastFailure_;
  }
  if (!refused_.empty()) line += "; the configuration file was refused at " + refused_;
  return line;
}
