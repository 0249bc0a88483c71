// Locates the installation home named by $QUELTO_HOME.
#pragma once

#include <expected>
#include <string>

#include "errors.hpp"

namespace util {

// Returns the value of $QUELTO_HOME ("/usr/local" when unset; set to empty text, it stays empty)
// unchanged, provided it names a directory (symbolic links followed). Otherwise fails with
// "FindHome: Error: ..." saying whether the path does not exist, is not a directory, or could not
// be examined (then naming the path and the system's reason, which the error keeps as its code).
std::expected<std::string, errors::Error> FindHome();

}  // namespace util
