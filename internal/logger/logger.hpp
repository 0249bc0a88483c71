// The service's one log: time-stamped lines on standard error, each written whole.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace logger {

// Writes "YYYY/MM/DD HH:MM:SS message" in local time to standard error, adding a line end unless
// the message already ends with one. The line goes out in one write (or, for a line larger than
// the system takes at once, in consecutive writes that no other thread of the process can come
// between), so lines from concurrent callers never interleave.
void Print(std::string_view message);

// The line Print would write for message at time t, without writing it.
std::string FormatLine(std::time_t t, std::string_view message);

}  // namespace logger
