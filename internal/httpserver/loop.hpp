// A serving thread's event loop, whose pending work can be destroyed before the loop itself: the
// coroutines of one loop may use objects of another (a request waiting for a command that another
// loop runs), so the loops are torn down in two passes, first what is pending on every loop, then
// the loops.
#pragma once

#include <boost/asio/io_context.hpp>

namespace httpserver {

class Loop : public boost::asio::io_context {
 public:
  // Run by one thread.
  Loop() : io_context(1) {}

  // Destroys every handler and coroutine still pending, with whatever they hold, while the loop's
  // services stay for the objects destroyed with them. The loop must be stopped and run by no
  // thread. What the destructor does first, done earlier; doing it again is harmless.
  void DestroyPending() { shutdown(); }
};

}  // namespace httpserver
