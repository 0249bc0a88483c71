// The service's one log: time-stamped lines on standard error, each written whole, by a thread of
// the log's own so that a reader of standard error that stalls never holds up the callers.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace logger {

// Queues "YYYY/MM/DD HH:MM:SS message" (local time, the stamp taken now) for the log's writer and
// returns without waiting for it. A line end is added unless the message already ends with one.
// Lines are written in the order they were queued, each whole: one write, or for a line larger than
// the system takes at once, consecutive writes that no other line comes between.
// While the lines waiting to be written (beside those being written) hold more than 16 MiB (the
// reader has stalled), further lines are dropped and counted; once the queue has drained, the
// writer adds
// "logger: N lines dropped: the log reader was not keeping up".
void Print(std::string_view message);

// The same for a message in two parts, `first` then `rest`, written one after the other; `rest`,
// which may be large (a command's whole output), is moved into the queue rather than copied.
void Print(std::string_view first, std::string&& rest);

// Waits until every line queued so far has been written, or `limit` has passed; true if written.
// For the end of the process, so that its last line is not lost.
bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(2));

// The line Print would write for message at time t, without writing it.
std::string FormatLine(std::time_t t, std::string_view message);

}  // namespace logger
