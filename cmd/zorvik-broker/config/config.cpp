#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "findhome.hpp"

namespace config {

namespace {

// Everything the open file holds: a configuration is small, so it is decoded from memory.
std::expected<std::string, errors::Error> ReadAll(int fd, const std::string& path) {
  std::string contents;
  char buffer[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return contents;
    if (n > 0) {
      contents.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return std::unexpected(errors::PathError("read", path, errno));
    }
  }
}

}  // namespace

std::expected<LoadedConfig, errors::Error> ReadBrokerConfig() {
  auto home = util::FindHome();
  if (!home) return std::unexpected(errors::Error::Wrap("zorvik-broker", home.error()));

  const std::string path = *home + "/etc/zorvik-broker.json";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errors::Error::Wrap("zorvik-broker: unable to read configuration file",
                                               errors::PathError("open", path, errno)));
  }
  auto contents = ReadAll(fd, path);
  ::close(fd);
  auto loaded =
      contents ? DecodeBrokerConfig(*contents) : std::unexpected(std::move(contents.error()));
  if (!loaded) {
    return std::unexpected(errors::Error::Wrap(
        "zorvik-broker: parse error reading configuration file", loaded.error()));
  }
  return loaded;
}

}  // namespace config
