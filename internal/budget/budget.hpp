// Every resource the service spends on behalf of its clients, with its one limit and the reason
// for it. The code reads the limits from here; the README and the manual list the same figures.
#pragma once

#include <chrono>
#include <cstddef>

namespace budget {

using namespace std::chrono_literals;

// The listener's timeouts. Reading a request, from its first byte (from accept for a
// connection's first); the handler and the reply, from the end of the request's headers; a
// kept-alive connection's wait for its next request.
inline constexpr std::chrono::milliseconds kReadTimeout = 5s;
inline constexpr std::chrono::milliseconds kWriteTimeout = 10s;
inline constexpr std::chrono::milliseconds kIdleTimeout = 120s;

// Threads that serve connections: one per processor, at most 4. Two threads on two processors
// answered 404s a third faster than one; beyond four, the commands, not the serving, are what a
// host is short of, and every thread counts against the unit's task limit.
inline constexpr unsigned kServingThreads = 4;

// Commands running at once. Tens of callers at once are ordinary for a webhook target, and each
// of them still gets a command of its own; a burst beyond this waits and shares commands, which
// 32 already keep every processor of a small host busy with.
inline constexpr std::size_t kCommandsAtOnce = 32;

// Descriptors a running command holds in the service: the read end of its output pipe and its
// pidfd.
inline constexpr std::size_t kDescriptorsPerCommand = 2;

// Descriptors held for a moment beyond those: the pipe's write end while a command starts (one
// start at a time) and the socket of a status notification to systemd.
inline constexpr std::size_t kDescriptorsInPassing = 2;

// Kept back from connections, so that no number of clients can make a reload fail for want of a
// descriptor. Connections may use the soft limit on descriptors less this and the service's own.
inline constexpr std::size_t kDescriptorsForCommands =
    kCommandsAtOnce * kDescriptorsPerCommand + kDescriptorsInPassing;

// Output kept per command: nsd-control prints a line or two. The rest is read and counted, so
// memory for output is at most kCommandsAtOnce times this (2 MiB).
inline constexpr std::size_t kOutputKept = 64 << 10;

// Log lines that may wait for the log's reader: twice the lines of kCommandsAtOnce failed
// commands at once, each with all its output kept (2 MiB), so a burst never fills it while the
// reader keeps up. Past it the reader has stalled, and lines are dropped and counted.
inline constexpr std::size_t kLogQueue = 4 << 20;

// The longest a stop waits for what it started: a request read whole within the read timeout and
// answered within the write timeout, then a moment to close gently. The unit's TimeoutStopSec=
// is above it.
inline constexpr std::chrono::milliseconds kStopLimit = kReadTimeout + kWriteTimeout + 1s;

}  // namespace budget
