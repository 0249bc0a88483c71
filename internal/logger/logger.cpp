#include "logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace logger {
namespace {

constexpr std::size_t kStampLength = 20;  // "YYYY/MM/DD HH:MM:SS "

// Local time formatting is costly (time zone rules); one stamp per second is enough.
struct StampCache {
  std::time_t second = -1;
  char text[kStampLength + 1] = {};
};

void FormatStamp(std::time_t t, char (&out)[kStampLength + 1]) {
  std::tm local{};
  localtime_r(&t, &local);
  // Room for any int the compiler can imagine; the fields of a real date fill exactly the stamp.
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::memcpy(out, text, kStampLength);
  out[kStampLength] = '\0';
}

std::mutex writeMutex;  // held for the whole of one line, so no other line can come between

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; nothing better can be done with a log line
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string FormatLine(std::time_t t, std::string_view message) {
  thread_local StampCache cache;
  if (cache.second != t) {
    FormatStamp(t, cache.text);
    cache.second = t;
  }
  std::string line;
  line.reserve(kStampLength + message.size() + 1);
  line.append(cache.text, kStampLength).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  std::string line = FormatLine(std::time(nullptr), message);
  std::lock_guard lock(writeMutex);
  WriteAll(STDERR_FILENO, line);
}

}  // namespace logger
