// Properties the fuzz targets check on arbitrary input. The libFuzzer entry points and the replay
// test of the ordinary build run the same functions, so every input that once failed stays a test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace fuzz {

// Each check returns nothing when the input behaved, else what went wrong. A crash or a hang is
// left to the sanitizers and to libFuzzer's time limit.

// The configuration decoder: an input decodes to a record and its warnings or to an error naming
// the line and column of a byte, and the input cut just after that byte gives the same error; a
// record written back out as JSON decodes to the same record, without warnings.
std::optional<std::string> CheckConfig(std::string_view input);

// The router: lines before the last are route patterns (at most four; none means "/reload" and
// "/hooks/"), the last line is a request target. CleanPath is idempotent and its result clean,
// ending in "/" only where the path given does (or at the root); Handle accepts exactly the clean
// patterns; Route agrees with a plain model of the matching rules, its redirects lead straight to
// a path that routes, and a clean path's match does not depend on how the target is written.
std::optional<std::string> CheckRouter(std::string_view input);

// One connection of the HTTP server, in process over loopback: the input is sent, the sending side
// closed, and everything the server writes back must be a sequence of well-formed HTTP/1.1 replies
// to the requests the handler saw, and at most one refusal at the end.
std::optional<std::string> CheckConnection(std::string_view input);

// The body of every reply the connection check's handler writes.
inline constexpr std::string_view kFixedBody = "fixed reply";

// The reply stream check alone: `output` must hold, in order, one reply with body kFixedBody for
// each method in `handled` (a HEAD reply without its body), then at most one refusal (status 4xx,
// 501 for a method longer than any real one, or 505, with "Connection: close").
std::optional<std::string> CheckReplies(std::string_view output,
                                        const std::vector<std::string>& handled);

// The record as a JSON object with every member, strings escaped as JSON requires.
std::string WriteConfigJson(const config::BrokerConfig& record);

}  // namespace fuzz
