// Every committed fuzz input, the seeds and each input that once found a fault, through the same
// checks the fuzzers run, in the ordinary build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "checks.hpp"

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;  // the fuzz target and its folders fuzz/corpus/NAME and fuzz/regressions/NAME
  std::optional<std::string> (*check)(std::string_view);
};

class Replay : public testing::TestWithParam<Target> {};

TEST_P(Replay, CommittedInputsPass) {
  std::vector<fs::path> inputs;
  for (const char* folder : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(ZORVIK_FUZZ_DIR) / folder / GetParam().name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << "no committed inputs for " << GetParam().name;
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    std::ifstream in(input, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const auto failure = GetParam().check(bytes.str());
    EXPECT_FALSE(failure.has_value()) << *failure;
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay,
                         testing::Values(Target{"config", fuzz::CheckConfig},
                                         Target{"router", fuzz::CheckRouter},
                                         Target{"connection", fuzz::CheckConnection}),
                         [](const testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
