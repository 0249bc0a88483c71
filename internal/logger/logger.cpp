#include "logger.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "text.hpp"

namespace logger {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStampLength = 20;  // "YYYY/MM/DD HH:MM:SS "
// "<N>" for the journal. Counted in every line, written or not, so that a line is cut alike
// whatever standard error is.
constexpr std::size_t kPriorityLength = 3;
// The least Limits::Line: the priority, the stamp and the line end, and room for a message that
// ends in a cut mark.
constexpr std::size_t kLeastLine = 128;

std::atomic<std::size_t> lineLimit{kNoLimits.Line};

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

std::string CutMark(std::size_t cut) {
  return " ... " + std::to_string(cut) + " more bytes of this line were cut";
}

// `message` cut to `room` bytes with the mark that says how many it lost: at a character
// boundary (a UTF-8 character is not split; text that is not UTF-8 is cut where it must be).
std::string Cut(std::string message, std::size_t room) {
  // The mark's count has at most the digits of the message's length.
  std::size_t keep = room - std::min(room, CutMark(message.size()).size());
  const auto continues = [&message](std::size_t i) {
    return (static_cast<unsigned char>(message[i]) & 0xc0) == 0x80;
  };
  for (int back = 0; back < 3 && keep > 0 && continues(keep); ++back) --keep;
  const std::size_t cut = message.size() - keep;
  message.resize(keep);
  return message + CutMark(cut);
}

// The line for `first` and `rest` at time t, after `prefix`, within the longest line.
Line Compose(std::string_view prefix, std::time_t t, std::string_view first, std::string&& rest) {
  Line line;
  line.head.append(prefix).append(Stamp(t));
  const std::string_view last = !rest.empty() ? std::string_view(rest) : first;
  const bool ended = !last.empty() && last.back() == '\n';
  const std::size_t body = first.size() + rest.size() - (ended ? 1 : 0);
  const std::size_t room = MessageRoom();
  if (body <= room) {
    line.head.append(first);
    line.rest = std::move(rest);
    line.addEnd = !ended;
    return line;
  }
  std::string message(first);
  message.append(rest);
  message.resize(body);
  line.head.append(Cut(std::move(message), room));
  line.addEnd = true;
  return line;
}

Line MakeLine(Priority priority, std::time_t t, std::string_view first, std::string&& rest) {
  static const bool journal = StandardErrorIsJournal();
  const std::string prefix = journal ? "<" + std::to_string(static_cast<int>(priority)) + ">" : "";
  return Compose(prefix, t, first, std::move(rest));
}

// "a second", or "every R s" or "every R ms", for a round.
std::string EveryRound(std::chrono::milliseconds round) {
  using std::chrono::seconds;
  if (round == seconds(1)) return "a second";
  if (round % seconds(1) == round.zero()) {
    return "every " + std::to_string(round / seconds(1)) + " s";
  }
  return "every " + std::to_string(round.count()) + " ms";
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
  void SetLimits(const Limits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    EndRound();
    roundEnd_ = Clock::time_point::min();
  }

  void Queue(Line line) {
    std::lock_guard lock(mutex_);
    Put(std::move(line));
  }

  void QueueCausedByClient(Priority priority, Line line) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (now >= roundEnd_) {
      EndRound();
      roundEnd_ = now + limits_.Round;
      clientLines_ = 0;
    }
    if (clientLines_ < limits_.ClientLines) {
      ++clientLines_;
      Put(std::move(line));
      return;
    }
    if (leftOut_++ == 0) wake_.notify_one();  // so that the writer sends the count in time
    mostSevere_ = std::min(mostSevere_, priority);
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    EndRound();
    const std::uint64_t target = queuedCount_;
    return written_.wait_for(lock, limit, [&] { return !running_ || writtenCount_ >= target; });
  }

 private:
  // Called with the mutex held, once.
  void Start() {
    started_ = true;
    // The writer takes none of the process's signals: they are for the threads that handle them,
    // and one left to its default action while the service tears down would end it.
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &mask);
    try {
      std::thread(&Writer::Run, this).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }

  // Queues a line; called with the mutex held.
  void Put(Line line) {
    if (!started_) Start();
    if (!running_) {
      // No writer thread could be started: written here, one line at a time.
      WriteLine(line);
      return;
    }
    if (!lines_.empty() && waitingBytes_ + line.Size() > limits_.Queue) {
      ++dropped_;
      return;
    }
    waitingBytes_ += line.Size();
    lines_.push_back(std::move(line));
    ++queuedCount_;
    wake_.notify_one();
  }

  // Queues the count of the lines caused by clients that were left out, if any; called with the
  // mutex held.
  void EndRound() {
    if (leftOut_ == 0) return;
    const std::string count =
        "logger: " + std::to_string(leftOut_) + " lines caused by clients were left out: at most " +
        std::to_string(limits_.ClientLines) + " " + EveryRound(limits_.Round) + " are logged";
    Put(MakeLine(mostSevere_, std::time(nullptr), count, {}));
    leftOut_ = 0;
    mostSevere_ = Priority::Info;
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // A line to write, or the end of a round whose count is due.
      for (;;) {
        if (leftOut_ != 0 && Clock::now() >= roundEnd_) EndRound();
        if (!lines_.empty()) break;
        if (leftOut_ != 0) {
          wake_.wait_until(lock, roundEnd_);
        } else {
          wake_.wait(lock);
        }
      }
      Line line = std::move(lines_.front());
      lines_.pop_front();
      waitingBytes_ -= line.Size();
      lock.unlock();
      WriteLine(line);
      lock.lock();
      // The count follows every line that was waiting when the first of them was dropped.
      if (lines_.empty() && dropped_ != 0) {
        const std::uint64_t dropped = std::exchange(dropped_, 0);
        lock.unlock();
        WriteLine(MakeLine(Priority::Warning, std::time(nullptr),
                           "logger: " + std::to_string(dropped) +
                               " lines dropped: the log reader was not keeping up",
                           {}));
        lock.lock();
      }
      ++writtenCount_;
      written_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  Limits limits_ = kNoLimits;
  std::deque<Line> lines_;
  std::size_t waitingBytes_ = 0;
  std::uint64_t queuedCount_ = 0;
  std::uint64_t writtenCount_ = 0;
  std::uint64_t dropped_ = 0;
  // The round of lines caused by clients: its end, the lines written in it and those left out.
  Clock::time_point roundEnd_ = Clock::time_point::min();
  std::size_t clientLines_ = 0;
  std::uint64_t leftOut_ = 0;
  Priority mostSevere_ = Priority::Info;
  bool started_ = false;
  bool running_ = false;
};

Writer& TheWriter() {
  static Writer& writer = *new Writer;
  return writer;
}

}  // namespace

void SetLimits(const Limits& limits) {
  Limits given = limits;
  given.Line = std::max(given.Line, kLeastLine);
  lineLimit = given.Line;
  TheWriter().SetLimits(given);
}

std::size_t MessageRoom() { return lineLimit - kPriorityLength - kStampLength - 1; }

std::string TimeStamp(std::time_t t) {
  const std::string_view stamp = Stamp(t);
  return std::string(stamp.substr(0, stamp.size() - 1));
}

std::string FormatLine(std::time_t t, std::string_view message) {
  const Line line = Compose("", t, message, {});
  std::string text = line.head + line.rest;
  if (line.addEnd) text.push_back('\n');
  return text;
}

void Print(Priority priority, std::string_view message) {
  TheWriter().Queue(MakeLine(priority, std::time(nullptr), message, {}));
}

void Print(Priority priority, std::string_view first, std::string&& rest) {
  TheWriter().Queue(MakeLine(priority, std::time(nullptr), first, std::move(rest)));
}

void PrintCausedByClient(Priority priority, std::string_view message) {
  TheWriter().QueueCausedByClient(priority, MakeLine(priority, std::time(nullptr), message, {}));
}

bool Flush(std::chrono::milliseconds limit) { return TheWriter().Flush(limit); }

}  // namespace logger
