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
      failed_ += answered;
      lastFailure_ = logger::TimeStamp(std::time(nullptr)) + ": " + result.Err->Message();
    }
  }
  sender_.Changed(executor);
}

std::string Status::Line() {
  std::lock_guard lock(mutex_);
  std::string line = "listening on " + listeningOn_;
  if (answered_ == 0) return line + "; no reload asked for yet";
  line += "; " + std::to_string(answered_) + " reloads answered, " + std::to_string(failed_) +
          " failed";
  if (!lastFailure_.empty()) line += ", the last at " + lastFailure_;
  return line;
}
