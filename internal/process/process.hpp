// Runs a child program for the service without holding up its event loop: the program's output,
// standard output and standard error together, and how it ended, as an error value.
#pragma once

#include <boost/asio/awaitable.hpp>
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
};

// Runs `program`, looked up through PATH, with `args` as its argument vector (args[0] is the
// name the program sees; an empty `args` passes `program` alone). The child reads /dev/null,
// writes both output streams into one pipe, and gets the service's environment and working
// directory, default handling of every signal, an empty signal mask and no descriptor but 0, 1
// and 2.
// The child is started on a thread of the runner's own (started with the first run), as starting
// holds a thread until the child has exec'd; the run then waits on the calling coroutine's
// executor and never holds its thread.
// Keeps the first `outputKept` bytes of the output; the rest is read and counted.
// Completes as soon as the child has exited, with all it wrote, even when something the child
// started still holds the output open. The child is always reaped and every descriptor closed.
// Not to be cancelled: a run, once started, is waited for to its end.
boost::asio::awaitable<Result> Run(std::string program, std::vector<std::string> args,
                                   std::size_t outputKept);

// Starts the thread that starts the children, which Run otherwise starts with the first run.
// Fails with "cannot start the thread that starts commands: REASON". A service calls it at
// start-up, so that the failure shows there rather than at its first reload, under whatever
// limits a flood has reached by then.
std::expected<void, errors::Error> StartSpawner();

}  // namespace process
