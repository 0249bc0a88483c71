#include "descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace descriptors {

void OpenStandard() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one just found closed.
    ::open("/dev/null", O_RDWR);
  }
}

std::size_t RaiseLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

std::size_t CountOpen() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    // Out of descriptors for the listing itself (or no /proc): each possible one is asked.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    std::size_t open = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur && fd < (1 << 20); ++fd) {
      open += ::fcntl(static_cast<int>(fd), F_GETFD) != -1;
    }
    return open;
  }
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  return open - 1;  // the listing's own
}

}  // namespace descriptors
