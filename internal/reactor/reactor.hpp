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
