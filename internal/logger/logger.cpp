#include "logger.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace logger {
namespace {

constexpr std::size_t kStampLength = 20;  // "YYYY/MM/DD HH:MM:SS "
// What may wait for a stalled reader before lines are dropped: far more than a healthy reader ever
// lets pile up, and little beside what one failed reload's output may hold anyway.
constexpr std::size_t kQueueLimit = 16 << 20;

// Local time formatting is costly (time zone rules); one stamp per second and thread is enough.
std::string_view Stamp(std::time_t t) {
  thread_local std::time_t second = -1;
  thread_local char text[64];
  if (second != t) {
    std::tm local{};
    localtime_r(&t, &local);
    // Room for any int the compiler can imagine; the fields of a real date fill exactly the stamp.
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    second = t;
  }
  return {text, kStampLength};
}

// One queued line: the stamp and the message's first part, its large rest, and the line end.
struct Line {
  std::string head;
  std::string rest;
  bool addEnd;

  std::size_t Size() const { return head.size() + rest.size() + 1; }
};

Line MakeLine(std::string_view first, std::string&& rest) {
  Line line{std::string(Stamp(std::time(nullptr))), std::move(rest), false};
  line.head.append(first);
  const std::string_view last = !line.rest.empty() ? std::string_view(line.rest) : first;
  line.addEnd = last.empty() || last.back() != '\n';
  return line;
}

// Writes the whole line to standard error, going on after partial writes.
void WriteLine(const Line& line) {
  iovec parts[3] = {{const_cast<char*>(line.head.data()), line.head.size()},
                    {const_cast<char*>(line.rest.data()), line.rest.size()},
                    {const_cast<char*>("\n"), line.addEnd ? 1u : 0u}};
  int first = 0;
  while (first < 3) {
    const ssize_t n = ::writev(STDERR_FILENO, parts + first, 3 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; nothing better can be done with a log line
    }
    auto left = static_cast<std::size_t>(n);
    while (first < 3 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < 3) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

// The queue and its writer. Never destroyed: the writer may still run while the process exits.
class Writer {
 public:
  void Queue(Line line) {
    std::unique_lock lock(mutex_);
    if (!started_) Start();
    if (!running_) {
      // No writer thread could be started: write here, one line at a time.
      lock.unlock();
      std::lock_guard direct(directMutex_);
      WriteLine(line);
      return;
    }
    if (queuedBytes_ > kQueueLimit) {
      ++dropped_;
      return;
    }
    queuedBytes_ += line.Size();
    lines_.push_back(std::move(line));
    ++queuedCount_;
    wake_.notify_one();
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queuedCount_;
    return written_.wait_for(lock, limit, [&] { return !running_ || writtenCount_ >= target; });
  }

 private:
  // Called with the mutex held, once.
  void Start() {
    started_ = true;
    try {
      std::thread(&Writer::Run, this).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
  }

  void Run() {
    std::deque<Line> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !lines_.empty(); });
        // The lines being written no longer count against the limit, so that one large line
        // (a command's whole output) does not push out the lines that come while it is written.
        // What a stalled reader can make the log hold is then this batch and a full queue.
        batch.swap(lines_);
        queuedBytes_ = 0;
      }
      std::uint64_t dropped = 0;
      for (Line& line : batch) {
        WriteLine(line);
        // The count follows every line that was waiting when the first of them was dropped.
        if (&line == &batch.back()) {
          std::lock_guard lock(mutex_);
          if (lines_.empty()) dropped = std::exchange(dropped_, 0);
        }
      }
      if (dropped != 0) {
        WriteLine(MakeLine("logger: " + std::to_string(dropped) +
                               " lines dropped: the log reader was not keeping up",
                           {}));
      }
      std::lock_guard lock(mutex_);
      writtenCount_ += batch.size();
      batch.clear();
      written_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Line> lines_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t queuedCount_ = 0;
  std::uint64_t writtenCount_ = 0;
  std::uint64_t dropped_ = 0;
  bool started_ = false;
  bool running_ = false;
  std::mutex directMutex_;
};

Writer& TheWriter() {
  static Writer& writer = *new Writer;
  return writer;
}

}  // namespace

std::string FormatLine(std::time_t t, std::string_view message) {
  std::string line(Stamp(t));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) { TheWriter().Queue(MakeLine(message, {})); }

void Print(std::string_view first, std::string&& rest) {
  TheWriter().Queue(MakeLine(first, std::move(rest)));
}

bool Flush(std::chrono::milliseconds limit) { return TheWriter().Flush(limit); }

}  // namespace logger
