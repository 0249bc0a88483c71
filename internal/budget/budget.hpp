// Every resource the service spends on behalf of its clients, with its one limit and the reason
// for it. The code reads the limits from here and hands them to the libraries as parameters; the
// README and the manual list the same figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

namespace budget {

using namespace std::chrono_literals;

// ---- Time a client may take ------------------------------------------------------------------

// The listener's timeouts. Reading a request, from its first byte (from accept for a
// connection's first); the handler and the reply, from the end of the request's headers; a
// kept-alive connection's wait for its next request.
inline constexpr std::chrono::milliseconds kReadTimeout = 5s;
inline constexpr std::chrono::milliseconds kWriteTimeout = 10s;
inline constexpr std::chrono::milliseconds kIdleTimeout = 120s;

// How long a closing connection keeps reading what the client still sends, so that closing with
// unread input (which makes the system reset the connection) cannot destroy the reply in transit:
// nginx's lingering_timeout default (5 s) is for slow links; loopback and a LAN need far less.
inline constexpr std::chrono::milliseconds kLingerTime = 500ms;

// ---- What a request may hold ---------------------------------------------------------------

// A reload request has a few hundred bytes of header. These are nginx's defaults: 8 KiB for the
// request line or one field, 32 KiB for the whole header.
inline constexpr std::size_t kLineLimit = 8 << 10;
inline constexpr std::size_t kHeaderLimit = 32 << 10;
// Fields in one header: Apache's LimitRequestFields default. A reload request has a handful; each
// field the parser keeps costs some 100 bytes of bookkeeping beside its text, and time to parse,
// so that a header of thousands of tiny fields would cost many times its bytes.
inline constexpr std::size_t kFieldLimit = 100;
// Longer than any registered method ("UPDATEREDIRECTREF" has 17 letters), so that what the log
// shows of a method never depends on the client.
inline constexpr std::size_t kMethodLimit = 20;
// Unread body the server reads and drops so that a connection can carry on (nginx's
// client_max_body_size default is 1 MiB; a reload request has none): a larger body costs more
// than a new connection, which the client can open.
inline constexpr std::size_t kDropLimit = 256 << 10;
// Most requests fit in the first read of this size; a larger header grows the connection's
// buffer as it comes, up to the header and one read beyond it (36 KiB).
inline constexpr std::size_t kReadSize = 4 << 10;

// What the buffers of all connections may hold together. A request that comes whole is parsed at
// once and holds its bytes only for that moment; a header that has not come whole is held while
// it comes, and is refused with 503 while the buffers hold more than this. 8 MiB holds some 230
// of the largest headers at once, or 16,000 of 512 bytes: many times what a host's callers send,
// and little beside the 2.8 KiB that each of 16,384 connections holds anyway.
inline constexpr std::size_t kRequestMemory = 8 << 20;

// ---- The configuration file ----------------------------------------------------------------

// The largest configuration file the service reads, at start-up and on SIGHUP. A configuration is
// a few hundred bytes; 64 KiB leaves room for any comment an operator keeps in it, and a file
// beyond it (a log written to the wrong path, a link to a device) is refused with a line rather
// than read into memory without end.
inline constexpr std::size_t kConfigFileLimit = 64 << 10;

// ---- Threads and connections ------------------------------------------------------------------

// Threads that serve connections: one per processor, at most 4. Two threads on two processors
// answered 404s a third faster than one; beyond four, the commands, not the serving, are what a
// host is short of, and every thread counts against the unit's task limit.
inline constexpr unsigned kServingThreads = 4;

// How many connections are closed at once to make room: enough for a burst of new clients to get
// in before the next round, so that a flood costs a log line per 16 clients, not per one.
inline constexpr std::size_t kShedEach = 16;
// Only a connection that has waited this long may be closed to make room: a newer one has most
// likely a request that the server is about to read, and closing it would only trade one new
// client for another.
inline constexpr std::chrono::milliseconds kShedAfter = 250ms;

// The pause before accepting again after a failure, or at the connection limit with no
// connection to close: from 5 ms, doubling up to 1 s, as Go's HTTP server does; back to the
// start once accepting works.
inline constexpr std::chrono::milliseconds kBackoffFirst = 5ms;
inline constexpr std::chrono::milliseconds kBackoffCap = 1s;

// ---- Commands -------------------------------------------------------------------------------

// Commands running at once. Tens of callers at once are ordinary for a webhook target, and each
// of them still gets a command of its own; a burst beyond this waits and shares commands, which
// 32 already keep every processor of a small host busy with.
inline constexpr std::size_t kCommandsAtOnce = 32;

// How long a command may run before it is ended: its process group gets SIGTERM, then SIGKILL
// once the grace has passed too. nsd-control reload only asks NSD to reload (NSD reads the zone
// afterwards, on its own) and returns within milliseconds unless NSD does not answer: then it
// hangs, and 5 s ends it with half the write timeout left for its own POST's 500.
inline constexpr std::chrono::milliseconds kCommandTimeLimit = 5s;
inline constexpr std::chrono::milliseconds kCommandGrace = 1s;

// What the requests a command answers keep for their replies once it has ended: it is reaped, its
// failure logged, and each of them woken and its reply written. 1,168 POSTs that shared one command
// were all answered within 35 ms of its end on two busy processors, within 100 ms on two loaded
// ten times over or under AddressSanitizer; this is five times that, for a machine that stalls.
inline constexpr std::chrono::milliseconds kAnswerTime = 500ms;

// A command is also ended in time for the requests it answers: when the time limit has passed, or
// once the first of their write timeouts is due less the grace and kAnswerTime, whichever comes
// first. Without that, a POST could wait for two commands' lives: with NSD hung it finds every
// place held, waits up to the limit and the grace for one to free (6 s), and the command it then
// shares would have the whole limit again, to 11 s, past its 10 s write timeout.
// The worst case, then. A POST whose headers end at t, due at t + 10 s, finds every place held by
// a command started by t, or a moment later (the serving threads start it once they get to it, on
// the spawning thread: 0.5 to 1.5 s after a burst of 1,200 POSTs on two processors loaded by
// other work). One place is free again by t + 6 s (the limit and the grace) and that moment; the
// command that then starts for the POSTs waiting, each due by t + 10 s at the latest, gets
// SIGTERM by t + 8.5 s and SIGKILL by t + 9.5 s, and they are answered by t + 10 s. It has 2.5 s
// at the least, less that moment: hundreds of times what nsd-control takes when NSD answers.
// Only a POST for another configuration's command, with a single command place (a tiny
// descriptor limit) and a reload between, or a stalled machine, can find less time or none
// left: none, and it gets 500 at once with a log line, and no command.

// The longest line the log writes, the journal's priority ("<N>"), the stamp and the line end
// included: the journal's default LineMax (48 KiB). The journal cuts a longer line into records
// and reads a "<N>" at the start of the rest as that record's priority, so a command's output
// past it could start a record of its own at error priority, shaped like the service's own error
// line. A longer message is cut, with a mark that says how much of it was.
inline constexpr std::size_t kLogLine = 48 << 10;

// Output kept per command: nsd-control prints a line or two. The rest is read and counted, so
// memory for output is at most kCommandsAtOnce times this (1.5 MiB). No more than a log line:
// the output's line shows it escaped, after the stamp and its own words, so a byte kept past
// kLogLine could never be shown, and keeping it would buy nothing. What escaping pushes past the
// line is counted with what was not kept.
inline constexpr std::size_t kOutputKept = kLogLine;

// ---- Descriptors ----------------------------------------------------------------------------

// Descriptors a running command holds in the service: the read end of its output pipe and its
// pidfd.
inline constexpr std::size_t kDescriptorsPerCommand = 2;

// Descriptors held for a moment beyond those: the pipe's write end while a command starts (one
// start at a time), the socket of a notification to systemd, the configuration file read again,
// and a new listener with a copy for each further serving thread while the service moves to a
// new Address.
inline constexpr std::size_t kDescriptorsInPassing = 3 + kServingThreads;

// Kept back from connections, so that no number of clients can make a reload fail for want of a
// descriptor. A connection counts until its descriptor is closed, so nothing more is needed for
// those being closed to make room. Connections may use the soft limit on descriptors less this
// and the service's own.
inline constexpr std::size_t kDescriptorsKeptBack =
    kCommandsAtOnce * kDescriptorsPerCommand + kDescriptorsInPassing;

// Connections kept when the descriptor limit is too small for kCommandsAtOnce beside them: the
// number of commands at once shrinks first, as a host's few callers and monitors need
// connections more than they need 32 commands.
inline constexpr std::size_t kEnoughConnections = 64;
// The fewest connections, beside one command, that the service serves with; below, it does not
// start. Low, so that even 40 descriptors serve.
inline constexpr std::size_t kFewestConnections = 4;

// How the descriptors are shared out between commands and connections.
struct DescriptorShare {
  std::size_t Commands;     // commands at once
  std::size_t Connections;  // connections at once
};

// The share of a soft descriptor `limit` of which the service holds `held` itself: kCommandsAtOnce
// commands and the rest for connections when at least kEnoughConnections are left; else fewer
// commands (at least one), so that kEnoughConnections are, or as many as there can be. Nothing
// when even one command leaves fewer than kFewestConnections.
constexpr std::optional<DescriptorShare> ShareDescriptors(std::size_t limit, std::size_t held) {
  if (limit < held + kDescriptorsInPassing) return std::nullopt;
  const std::size_t spare = limit - held - kDescriptorsInPassing;
  std::size_t commands = kCommandsAtOnce;
  if (spare < kEnoughConnections + commands * kDescriptorsPerCommand) {
    const std::size_t beside = spare > kEnoughConnections ? spare - kEnoughConnections : 0;
    commands = std::max<std::size_t>(beside / kDescriptorsPerCommand, 1);
  }
  if (spare < commands * kDescriptorsPerCommand + kFewestConnections) return std::nullopt;
  return DescriptorShare{commands, spare - commands * kDescriptorsPerCommand};
}

// ---- The log and systemd --------------------------------------------------------------------

// Log lines that may wait for the log's reader: more than twice the lines of kCommandsAtOnce
// failed commands at once, each with a whole line of output (1.5 MiB), so a burst never fills it
// while the reader keeps up. Past it the reader has stalled, and lines are dropped and counted.
inline constexpr std::size_t kLogQueue = 4 << 20;

// How long the service's last lines may take to reach the log as it exits: a reader that has
// not taken them by then has stalled.
inline constexpr std::chrono::milliseconds kLogFlush = 2s;

// What happens often under a flood (requests refused for want of memory, connections dropped at
// the read timeout with part of a request) is logged once a round, with its count, so that a
// flood costs a line a second, not a line a connection.
inline constexpr std::chrono::milliseconds kLogRound = 1s;

// Lines that clients cause one by one, as often as they like (a method refused), written in a
// round; those beyond are counted, in one line at the round's end. With the count, a flood costs
// at most 6 lines a round, some 180 in 30 s: under a fiftieth of the journal's default rate limit
// for a unit (10,000 lines in 30 s, past which it drops the unit's lines, a failed reload's among
// them), which is left to the service's own lines.
inline constexpr std::size_t kClientLines = 5;

// The status line systemd shows is sent at most this often, so that keeping it current costs a
// request nothing.
inline constexpr std::chrono::milliseconds kStatusInterval = 1s;

// ---- Stopping -------------------------------------------------------------------------------

// The longest a stop waits for what it started: a request read whole within the read timeout and
// answered within the write timeout, then a moment to close gently. Commands still running then
// are ended as at their time limit, within kCommandGrace more; the unit's TimeoutStopSec= is
// above the two.
inline constexpr std::chrono::milliseconds kStopLimit = kReadTimeout + kWriteTimeout + 1s;

}  // namespace budget
