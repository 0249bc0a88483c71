#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "findhome.hpp"

namespace config {

namespace {

// Closes the configuration file on every path out of ReadBrokerConfig.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<BrokerConfig, errors::Error> ReadBrokerConfig() {
  auto loaded = LoadBrokerConfig();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->Config);
}

std::expected<LoadedConfig, errors::Error> LoadBrokerConfig() {
  auto home = util::FindHome();
  if (!home) return std::unexpected(errors::Error::Wrap("zorvik-broker", home.error()));

  const std::string path = *home + "/etc/zorvik-broker.json";
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    return std::unexpected(errors::Error::Wrap("zorvik-broker: unable to read configuration file",
                                               errors::PathError("open", path, errno)));
  }

  char buffer[4096];
  ChunkSource next = [&]() -> std::expected<std::string_view, errors::Error> {
    for (;;) {
      ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
      if (n >= 0) return std::string_view(buffer, static_cast<std::size_t>(n));
      if (errno != EINTR) return std::unexpected(errors::PathError("read", path, errno));
    }
  };
  auto loaded = DecodeConfig(next);
  if (!loaded) {
    return std::unexpected(errors::Error::Wrap(
        "zorvik-broker: parse error reading configuration file", loaded.error()));
  }
  return loaded;
}

}  // namespace config
