#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "budget.hpp"
#include "findhome.hpp"

namespace config {

namespace {

// What a file that is not a regular one is, as the reason for refusing it says.
std::string NotARegularFile(mode_t mode) {
  const char* kind = S_ISFIFO(mode)   ? " (a FIFO)"
                     : S_ISCHR(mode)  ? " (a character device)"
                     : S_ISBLK(mode)  ? " (a block device)"
                     : S_ISSOCK(mode) ? " (a socket)"
                                      : "";
  return std::string("not a regular file") + kind;
}

static_assert(budget::kConfigFileLimit % 1024 == 0, "the limit is told in KiB");
std::string LimitText() { return std::to_string(budget::kConfigFileLimit >> 10) + " KiB"; }

// The file at path open for reading, provided it is a regular file within the limit, or a
// directory (which fails on its first read, as it always has). Non-blocking, so that a FIFO
// without a writer or a device cannot hold the open (the flag changes nothing for a regular
// file's reads), and checked on the descriptor, so that what is checked is what is read.
std::expected<int, errors::Error> OpenConfigFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int openErrno = errno;
    // A socket, or a device with nothing behind it, cannot be opened at all ("no such device or
    // address"): name what stands there instead. Only the message: nothing of it is read.
    struct stat status {};
    if (openErrno == ENXIO && ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      return std::unexpected(errors::Error("open " + path + ": " + NotARegularFile(status.st_mode),
                                           std::error_code(openErrno, std::generic_category())));
    }
    return std::unexpected(errors::PathError("open", path, openErrno));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int statErrno = errno;
    ::close(fd);
    return std::unexpected(errors::PathError("fstat", path, statErrno));
  }
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    ::close(fd);
    return std::unexpected(errors::Error("open " + path + ": " + NotARegularFile(status.st_mode)));
  }
  if (S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) >
                                     static_cast<std::uintmax_t>(budget::kConfigFileLimit)) {
    ::close(fd);
    return std::unexpected(errors::Error(path + ": larger than " + LimitText(),
                                         std::make_error_code(std::errc::file_too_large)));
  }
  return fd;
}

// What the open file holds, up to the limit: a file that has grown beyond it since it was checked
// (or whose size the system does not say, as for files in /proc) is refused all the same, after
// reading at most one byte more than the limit.
std::expected<std::string, errors::Error> ReadAll(int fd, const std::string& path) {
  std::string contents(budget::kConfigFileLimit + 1, '\0');
  std::size_t got = 0;
  while (got < contents.size()) {
    const ssize_t n = ::read(fd, contents.data() + got, contents.size() - got);
    if (n == 0) break;
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return std::unexpected(errors::PathError("read", path, errno));
    }
  }
  if (got > budget::kConfigFileLimit) {
    return std::unexpected(errors::Error(path + ": larger than " + LimitText(),
                                         std::make_error_code(std::errc::file_too_large)));
  }
  contents.resize(got);
  return contents;
}

}  // namespace

std::expected<LoadedConfig, errors::Error> ReadBrokerConfig() {
  auto home = util::FindHome();
  if (!home) return std::unexpected(errors::Error::Wrap("zorvik-broker", home.error()));

  const std::string path = *home + "/etc/zorvik-broker.json";
  const auto fd = OpenConfigFile(path);
  if (!fd) {
    return std::unexpected(
        errors::Error::Wrap("zorvik-broker: unable to read configuration file", fd.error()));
  }
  auto contents = ReadAll(*fd, path);
  ::close(*fd);
  auto loaded =
      contents ? DecodeBrokerConfig(*contents) : std::unexpected(std::move(contents.error()));
  if (!loaded) {
    return std::unexpected(errors::Error::Wrap(
        "zorvik-broker: parse error reading configuration file", loaded.error()));
  }
  return loaded;
}

}  // namespace config
