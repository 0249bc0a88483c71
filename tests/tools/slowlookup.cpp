// Preloaded into the service by a test (LD_PRELOAD): a name lookup of the host that
// ZORVIK_SLOW_HOST names first creates the file ZORVIK_SLOW_BEGAN, then waits until the file
// ZORVIK_SLOW_RELEASE exists (30 s at most) and answers that there is no such host. Every other
// lookup is the system's.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** found) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto system = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  const char* slow = std::getenv("ZORVIK_SLOW_HOST");
  const char* began = std::getenv("ZORVIK_SLOW_BEGAN");
  const char* release = std::getenv("ZORVIK_SLOW_RELEASE");
  if (node == nullptr || slow == nullptr || began == nullptr || release == nullptr ||
      std::strcmp(node, slow) != 0) {
    return system(node, service, hints, found);
  }
  const int fd = ::open(began, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  for (int i = 0; i < 600 && ::access(release, F_OK) != 0; ++i) ::usleep(50'000);
  return EAI_NONAME;
}
