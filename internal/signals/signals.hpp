// The signal handling the service relies on, whatever its parent left it.
#pragma once

#include <functional>
#include <span>

namespace signals {

// Puts back default handling, unblocked, of the signals the service relies on: SIGCHLD (a parent
// may have left it ignored, and then the system would reap the reload commands before they can be
// waited for), and SIGTERM and SIGINT (the service handles them once serving, for a graceful stop,
// and a second one ends the service by their default action). Ignores SIGPIPE, so that writing to
// a log reader or client that has gone fails that write instead of ending the service.
// Ignores `handledLater`, the signals the service handles once serving (whose default action
// would end it at start-up, before it handles them), unblocked. The commands it starts get
// default handling of every signal back.
// Call first thing in main, before any thread starts: threads inherit the signal mask.
void Prepare(std::span<const int> handledLater);

// Ignores `handled` again once the service no longer handles them, so that none of them ends it
// while it tears down. `release` gives up the service's handling of them (which puts their default
// action back); it runs with them blocked in the calling thread, which must be the only one of the
// process that does not block them, and a signal that comes meanwhile is dropped.
void IgnoreAgain(std::span<const int> handled, const std::function<void()>& release);

}  // namespace signals
