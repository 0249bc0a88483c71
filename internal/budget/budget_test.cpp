/*
 * Checks how a descriptor limit is split between commands and connections by running a table of
 * limits through budget::ShareDescriptors and comparing both figures, or the absence of a share.
 */
#include "budget.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

// How the descriptors are shared out, with the service holding 20 of its own.
TEST(ShareDescriptors, CommandsShrinkBeforeConnectionsAndBelowTheFloorNothingStarts) {
  struct Row {
    const char* name;
    std::size_t limit;
    std::optional<budget::DescriptorShare> want;
  };
  // Wherever a share is expected, the connections are the limit less 20, less two per command,
  // less 7: 155 - 20 - 64 - 7 = 64.
  const Row rows[] = {
      {"the unit's limit", 16384, budget::DescriptorShare{32, 16293}},
      {"a shell's usual limit", 1024, budget::DescriptorShare{32, 933}},
      {"just room for every command beside enough connections", 155,
       budget::DescriptorShare{32, 64}},
      {"one short of it: a command fewer", 154, budget::DescriptorShare{31, 65}},
      {"a small limit", 100, budget::DescriptorShare{4, 65}},
      {"40 still serves", 40, budget::DescriptorShare{1, 11}},
      {"one command and the fewest connections", 33, budget::DescriptorShare{1, 4}},
      {"one below the floor", 32, std::nullopt},
      {"less than the service holds", 10, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto share = budget::ShareDescriptors(row.limit, 20);
    // Ends the test on a mismatch, because past the next line row.want is dereferenced whenever
    // share holds a value.
    ASSERT_EQ(share.has_value(), row.want.has_value());
    if (!share) continue;
    EXPECT_EQ(share->Commands, row.want->Commands);
    EXPECT_EQ(share->Connections, row.want->Connections);
  }
}

}  // namespace
