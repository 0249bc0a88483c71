// The pause before trying again after a failure that passes: from the first, doubling up to the
// cap, as Go's HTTP server does when accepting fails; back to the first once it works.
#pragma once

#include <algorithm>
#include <chrono>

namespace httpserver {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
      : first_(first), cap_(cap) {}
  // The pause before the next try.
  std::chrono::milliseconds Next() {
    pause_ = pause_.count() == 0 ? first_ : std::min(pause_ * 2, cap_);
    return pause_;
  }
  // It worked: the next failure pauses for the first figure again.
  void Reset() { pause_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds pause_{0};
};

}  // namespace httpserver
