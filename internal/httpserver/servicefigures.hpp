// The service's own timeouts and limits, from the budget, as a server takes them: the service
// serves with these, and the server's tests check them.
#pragma once

#include "budget.hpp"
#include "options.hpp"

namespace httpserver {

inline constexpr Timeouts kServiceTimeouts{
    .Read = budget::kReadTimeout,
    .Write = budget::kWriteTimeout,
    .Idle = budget::kIdleTimeout,
    .Linger = budget::kLingerTime,
};

inline constexpr Limits kServiceLimits{
    .Request = {.Line = budget::kLineLimit,
                .Header = budget::kHeaderLimit,
                .Fields = budget::kFieldLimit,
                .Method = budget::kMethodLimit,
                .Drop = budget::kDropLimit,
                .Read = budget::kReadSize},
    .Threads = budget::kServingThreads,
    .ShedEach = budget::kShedEach,
    .ShedAfter = budget::kShedAfter,
    .BackoffFirst = budget::kBackoffFirst,
    .BackoffCap = budget::kBackoffCap,
    .RequestMemory = budget::kRequestMemory,
    .Round = budget::kLogRound,
    .StopLimit = budget::kStopLimit,
};

}  // namespace httpserver
