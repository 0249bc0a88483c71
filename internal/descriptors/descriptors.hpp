// The process's own descriptors: the three standard ones, the limit on how many may be open, and
// how many are.
#pragma once

#include <cstddef>

namespace descriptors {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that nothing the service
// opens later lands there: a log line written to an internal eventfd that took descriptor 2 would
// be lost without a trace. Call first thing in main, before anything opens a descriptor.
void OpenStandard();

// Raises the soft limit on open descriptors to the hard one, and returns the soft limit then in
// force.
std::size_t RaiseLimit();

// How many descriptors the process holds open now.
std::size_t CountOpen();

}  // namespace descriptors
