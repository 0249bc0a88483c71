// What the service tells systemd, and what systemd hands back: readiness and a status line, and
// the listening socket kept in the service manager's store across restarts. Without systemd
// (NOTIFY_SOCKET and LISTEN_FDS unset) every call does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace systemd {

// Sends one notification ("READY=1", "STOPPING=1", "STATUS=...").
void Notify(std::string_view state);

// The listening socket systemd handed back from its store (or through socket activation), taken
// out of the environment, one still listening before one that is not; -1 when there is none. Any
// other descriptor handed over is closed.
int TakeListener();

// Keeps `fd`, the listening socket, in the service manager's store, so that the next start of the
// service gets it back and no connection is refused meanwhile.
void StoreListener(int fd);

// Removes the stored listening socket (one handed back that the service did not take).
void ForgetStoredListener();

// Keeps the status line current, sending it at most once an interval: a change within an
// interval of the last send goes out at that interval's end, so that updating it costs a request
// nothing; a change after a quiet spell (more than an interval since the last send, or none yet)
// goes out at once.
class Status {
 public:
  Status(std::chrono::milliseconds interval, std::function<std::string()> describe)
      : interval_(interval), describe_(std::move(describe)) {}

  // Says that what `describe` returns has changed; from any thread. The update is sent on
  // `executor`, now or once an interval has passed since the last.
  void Changed(const boost::asio::any_io_executor& executor);
  // Sends the status now.
  void SendNow();

 private:
  void Send();

  const std::chrono::milliseconds interval_;
  std::function<std::string()> describe_;
  std::mutex mutex_;
  // Never, to begin with: the steady clock counts from the system's start, so a zero time point
  // is only as long ago as the system has run, which may be less than an interval.
  std::chrono::steady_clock::time_point lastSent_ = std::chrono::steady_clock::time_point::min();
  bool pending_ = false;
};

}  // namespace systemd
