// Closing an Asio socket or descriptor so that no event of it can outlive it.
#pragma once

#include <unistd.h>

#include <boost/system/error_code.hpp>

namespace reactor {

// Takes the object out of its reactor's epoll set, then closes its descriptor.
//
// Asio's own close leaves the removal to the kernel, which removes a descriptor from an epoll set
// only when the last copy of it is closed. A child between posix_spawn and exec holds a copy of
// every descriptor of the service, so a descriptor closed in that moment stays in the set, and
// its late events arrive with the address of the reactor's record for it, which Asio by then has
// given to the next object it registered: a pidfd reported readable while its child still runs.
//
// No way of closing can take back an event the reactor has already harvested: the loop queues
// the record itself, to be dispatched after the handlers before it, and a handler among those
// that closes the object frees the record, which the next registration takes (Asio hands out the
// record freed last first). The event is then dispatched to the new object's waits. So every
// wait checks what it waited for and waits again when it has not come: a read or an accept that
// would block, a pidfd whose child has not exited (waitid).
template <typename Object>
void Close(Object& object) {
  if (!object.is_open()) return;
  boost::system::error_code ec;
  if constexpr (requires { object.release(ec); }) {  // a socket's release can fail
    const int fd = object.release(ec);
    if (ec) {
      object.close(ec);
      return;
    }
    ::close(fd);
  } else {
    ::close(object.release());
  }
}

}  // namespace reactor
