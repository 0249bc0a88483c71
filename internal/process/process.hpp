// Runs a child program for the service without holding up its event loop: the program's output,
// standard output and standard error together, and how it ended, as an error value.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"

namespace process {

struct Result {
  // Standard output and standard error together, byte for byte, in the order they were written,
  // up to the limit the run was given.
  std::string Output;
  // How many bytes of output came beyond what was kept (past the limit, or when memory ran out);
  // what was kept is the beginning of the output.
  std::size_t OutputLeftOut = 0;
  // Empty for exit status 0; otherwise "exit status N", "signal: DESCRIPTION" (e.g.
  // "signal: killed"), or, when the program could not be started, "exec: \"NAME\": REASON"
  // (`exec: "NAME": executable file not found in $PATH` when PATH has no such program),
  // "fork: REASON" (out of processes or memory), or "pipe: REASON" (out of descriptors).
  std::optional<errors::Error> Err;
  // The program's pid (0 when it did not start), how long it ran, whether it was ended for
  // running past its time limit, and whether that limit was cut short by Limits::Deadline.
  pid_t Pid = 0;
  std::chrono::milliseconds RanFor{0};
  bool TimedOut = false;
  bool CutShort = false;
};

struct Limits {
  std::size_t OutputKept;  // output kept; the rest is read and counted
  // How long the program may run. Past it, its process group gets SIGTERM, and SIGKILL once
  // `Grace` has passed too.
  std::chrono::milliseconds Time;
  std::chrono::milliseconds Grace;
  // When it must be ended, should that come before `Time` has passed: it is then ended as at its
  // time limit, that limit cut short (for a caller that cannot wait so long).
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
};

// Runs `program`, looked up through PATH, with `args` as its argument vector (args[0] is the
// name the program sees; an empty `args` passes `program` alone). The child reads /dev/null,
// writes both output streams into one pipe, and gets the service's environment and working
// directory, default handling of every signal, an empty signal mask, no descriptor but 0, 1
// and 2, and a process group of its own, so that what it starts is ended with it.
// The child is started on a thread of the runner's own (started with the first run), as starting
// holds a thread until the child has exec'd; the run then waits on the calling coroutine's
// executor and never holds its thread.
// Keeps the first `limits.OutputKept` bytes of the output; the rest is read and counted. Ends the
// child's process group once it has run for `limits.Time`, or at `limits.Deadline` if that comes
// first (TimedOut; CutShort too in the second case).
// Completes as soon as the child has exited, with all it wrote, even when something the child
// started still holds the output open. The child is always reaped and every descriptor closed.
// Not to be cancelled: a run, once started, is waited for to its end.
boost::asio::awaitable<Result> Run(std::string program, std::vector<std::string> args,
                                   Limits limits);

// Ends every child still running, as a run past its time limit is ended (SIGTERM to its process
// group, SIGKILL after `grace`), reaps them and returns how many there were; children started
// from then on are ended at once. For the end of the service, once nothing runs the runs'
// event loops any more: their waits never complete.
std::size_t EndRunning(std::chrono::milliseconds grace);

// Starts the thread that starts the children, which Run otherwise starts with the first run.
// Fails with "cannot start the thread that starts commands: REASON". A service calls it at
// start-up, so that the failure shows there rather than at its first reload, under whatever
// limits a flood has reached by then.
std::expected<void, errors::Error> StartSpawner();

}  // namespace process
