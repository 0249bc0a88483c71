/*
 * Takes the path from the environment or the default, then lets a single stat call decide between
 * returning it and one of three errors.
 */
#include "findhome.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace util {

std::expected<std::string, errors::Error> FindHome() {
  const char* value = std::getenv("QUELTO_HOME");
  std::string home = value != nullptr ? value : "/usr/local";

  struct stat status {};
  if (::stat(home.c_str(), &status) != 0) {
    // Copied at once, since building the messages below may overwrite errno.
    int err = errno;
    std::error_code code(err, std::generic_category());
    // An empty path ends here too, as stat reports ENOENT for it.
    if (err == ENOENT) {
      return std::unexpected(
          errors::Error("FindHome: Error: $QUELTO_HOME set to non-existent location.", code));
    }
    return std::unexpected(errors::Error(
        "FindHome: Error: cannot examine $QUELTO_HOME \"" + home + "\": " + errors::SystemText(err),
        code));
  }
  if (!S_ISDIR(status.st_mode)) {
    return std::unexpected(
        errors::Error("FindHome: Error: $QUELTO_HOME is not set to a directory."));
  }
  return home;
}

}  // namespace util
