// The service's one log: time-stamped lines on standard error, each written whole and no longer
// than the journal takes, by a thread of the log's own, so that a reader of standard error that
// stalls never holds up the callers; and the lines that clients cause, kept to a rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace logger {

// How much a line needs an operator, numbered as syslog and the journal number priorities.
enum class Priority { Error = 3, Warning = 4, Info = 6 };

// What the log may spend, as the program gives it.
struct Limits {
  // Bytes of lines that may wait for the log's reader.
  std::size_t Queue;
  // The longest line written: the journal's priority, the stamp, the message and the line end.
  // At least 128, so that a cut message keeps its mark; a smaller figure is taken as 128.
  std::size_t Line;
  // Lines that clients cause (PrintCausedByClient) written in a round; the rest are counted.
  std::size_t ClientLines;
  std::chrono::milliseconds Round;
};

// The limits in force until SetLimits is called: none. The log keeps no limit of its own; a
// program gives its own, before its first line.
inline constexpr Limits kNoLimits{.Queue = static_cast<std::size_t>(-1),
                                  .Line = static_cast<std::size_t>(-1),
                                  .ClientLines = static_cast<std::size_t>(-1),
                                  .Round = std::chrono::seconds(1)};

// Sets the limits for every line printed from then on. A program calls it once, at the top of
// main, before its first line; lines before it had none. It ends the round of lines that clients
// cause: what that round left out is counted then.
void SetLimits(const Limits& limits);

// Queues "YYYY/MM/DD HH:MM:SS message" (local time, the stamp taken now) for the log's writer and
// returns without waiting for it. A line end is added unless the message already ends with one.
// Lines are written in the order they were queued, each whole: one write, or for a line larger
// than the system takes at once, consecutive writes that no other line comes between.
// When standard error is the journal (JOURNAL_STREAM names it), the line begins with the priority
// as "<N>", which the journal takes off and keeps as the entry's priority.
// No line is longer than Limits::Line, the priority counted whether or not it is written, so that
// the journal never breaks a line into records, the rest of which it would read a "<N>" at the
// start of: a message longer than MessageRoom() (a last line end aside) is cut at a character
// boundary, and ends in " ... N more bytes of this line were cut", N the bytes it lost.
// Lines wait while those waiting hold less than Limits::Queue bytes (the line being written is no
// longer waiting). A line that finds them fuller is dropped and counted, as the reader has
// stalled; one that finds nothing waiting goes to the writer whatever its size. Once the queue
// has drained, the writer adds "logger: N lines dropped: the log reader was not keeping up".
void Print(Priority priority, std::string_view message);

// The same for a message in two parts, `first` then `rest`, written one after the other; `rest`,
// which may be large (a command's output), is moved into the queue rather than copied.
void Print(Priority priority, std::string_view first, std::string&& rest);

// Print for a line that a client can cause as often as it likes (a method refused, a reply not
// sent), so that a flood of them cannot flood the log: of these lines, the first
// Limits::ClientLines of a round are written, the rest counted. A round begins with the first
// such line after the last round; once it has ended, the count goes out as "logger: N lines
// caused by clients were left out: at most C a second are logged" ("every R s" or "every R ms"
// for a round other than a second), at the priority of the most severe of them. The writer sends
// the count as its round ends, with no further line needed, and Flush sends what is counted so
// far. Lines printed with Print neither count against this rate nor wait for it.
void PrintCausedByClient(Priority priority, std::string_view message);

// The longest message Print writes whole (a last line end aside): Limits::Line less the
// priority, the stamp and the line end. A caller that cuts a message of its own to fit, and
// counts what it left out, cuts it to this.
std::size_t MessageRoom();

// Waits until every line queued so far has been written, with the count of lines caused by
// clients left out so far, or until `limit` has passed; true if written. For the end of the
// process, so that its last lines and counts are not lost.
bool Flush(std::chrono::milliseconds limit);

// "YYYY/MM/DD HH:MM:SS", local time: the stamp a line queued at time t begins with.
std::string TimeStamp(std::time_t t);

// The line Print would write for message at time t, without the journal's priority.
std::string FormatLine(std::time_t t, std::string_view message);

}  // namespace logger
