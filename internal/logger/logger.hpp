// The service's one log: time-stamped lines on standard error, each written whole, by a thread of
// the log's own, so that a reader of standard error that stalls never holds up the callers.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace logger {

// How much a line needs an operator, numbered as syslog and the journal number priorities.
enum class Priority { Error = 3, Warning = 4, Info = 6 };

// Queues "YYYY/MM/DD HH:MM:SS message" (local time, the stamp taken now) for the log's writer and
// returns without waiting for it. A line end is added unless the message already ends with one.
// Lines are written in the order they were queued, each whole: one write, or for a line larger
// than the system takes at once, consecutive writes that no other line comes between.
// When standard error is the journal (JOURNAL_STREAM names it), the line begins with the priority
// as "<N>", which the journal takes off and keeps as the entry's priority.
// Lines wait while those waiting hold less than budget::kLogQueue bytes (the line being written
// is no longer waiting). A line that finds them fuller is dropped and counted, as the reader has
// stalled; one that finds nothing waiting goes to the writer whatever its size. Once the queue
// has drained, the writer adds "logger: N lines dropped: the log reader was not keeping up".
void Print(Priority priority, std::string_view message);

// The same for a message in two parts, `first` then `rest`, written one after the other; `rest`,
// which may be large (a command's output), is moved into the queue rather than copied.
void Print(Priority priority, std::string_view first, std::string&& rest);

// Waits until every line queued so far has been written, or `limit` has passed; true if written.
// For the end of the process, so that its last line is not lost.
bool Flush(std::chrono::milliseconds limit);

// "YYYY/MM/DD HH:MM:SS", local time: the stamp a line queued at time t begins with.
std::string TimeStamp(std::time_t t);

// The line Print would write for message at time t, without the journal's priority.
std::string FormatLine(std::time_t t, std::string_view message);

}  // namespace logger
