// The libFuzzer entry point of one fuzz target; ZORVIK_FUZZ_CHECK names its check in checks.hpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto failure = fuzz::ZORVIK_FUZZ_CHECK(input)) {
    std::fprintf(stderr, "check failed: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
