#include "logger.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "budget.hpp"
#include "text.hpp"

namespace logger {
namespace {

constexpr std::size_t kStampLength = 20;  // "YYYY/MM/DD HH:MM:SS "

// Local time formatting is costly (time zone rules); one stamp per second and thread is enough.
std::string_view Stamp(std::time_t t) {
  thread_local text::PerSecond stamp;
  return stamp.Get(t, [](std::time_t now, char* text, std::size_t size) {
    std::tm local{};
    localtime_r(&now, &local);
    // Room for any int the compiler can imagine; the fields of a real date fill exactly the stamp.
    std::snprintf(text, size, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return kStampLength;
  });
}

// True when standard error is the journal's stream: JOURNAL_STREAM holds its "device:inode".
bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat status {};
  if (stream == nullptr || ::fstat(STDERR_FILENO, &status) != 0) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return status.st_dev == device && status.st_ino == inode;
}

// One queued line: its start (priority, stamp and the message's first part), its large rest, and
// the line end.
struct Line {
  std::string head;
  std::string rest;
  bool addEnd = false;

  std::size_t Size() const { return head.size() + rest.size() + 1; }
};

Line MakeLine(Priority priority, std::time_t t, std::string_view first, std::string&& rest) {
  static const bool journal = StandardErrorIsJournal();
  Line line;
  if (journal) line.head = "<" + std::to_string(static_cast<int>(priority)) + ">";
  line.head.append(Stamp(t)).append(first);
  line.rest = std::move(rest);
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
    if (!lines_.empty() && waitingBytes_ + line.Size() > budget::kLogQueue) {
      ++dropped_;
      return;
    }
    waitingBytes_ += line.Size();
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
    for (;;) {
      Line line;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !lines_.empty(); });
        line = std::move(lines_.front());
        lines_.pop_front();
        waitingBytes_ -= line.Size();
      }
      WriteLine(line);
      std::uint64_t dropped = 0;
      {
        // The count follows every line that was waiting when the first of them was dropped.
        std::lock_guard lock(mutex_);
        if (lines_.empty()) dropped = std::exchange(dropped_, 0);
      }
      if (dropped != 0) {
        WriteLine(MakeLine(Priority::Warning, std::time(nullptr),
                           "logger: " + std::to_string(dropped) +
                               " lines dropped: the log reader was not keeping up",
                           {}));
      }
      std::lock_guard lock(mutex_);
      ++writtenCount_;
      written_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Line> lines_;
  std::size_t waitingBytes_ = 0;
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

std::string TimeStamp(std::time_t t) {
  const std::string_view stamp = Stamp(t);
  return std::string(stamp.substr(0, stamp.size() - 1));
}

std::string FormatLine(std::time_t t, std::string_view message) {
  const Line line = MakeLine(Priority::Info, t, message, {});
  std::string text(line.head.substr(line.head.size() - kStampLength - message.size()));
  if (line.addEnd) text.push_back('\n');
  return text;
}

void Print(Priority priority, std::string_view message) {
  TheWriter().Queue(MakeLine(priority, std::time(nullptr), message, {}));
}

void Print(Priority priority, std::string_view first, std::string&& rest) {
  TheWriter().Queue(MakeLine(priority, std::time(nullptr), first, std::move(rest)));
}

bool Flush(std::chrono::milliseconds limit) { return TheWriter().Flush(limit); }

}  // namespace logger
