#include "requestbuffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The storage a buffer holds, as its connection counts it: taken as bytes come, grown by doubling
// its size (not to twice what is needed, so that a header of one read costs what it holds), and
// let go once nothing is left, so that a connection idle between requests holds nothing.
TEST(RequestBuffer, HoldsWhatItNeedsAndNothingOnceEmpty) {
  httpserver::RequestMemory total(1 << 20);
  httpserver::HeldMemory held(&total);
  {
    httpserver::RequestBuffer buffer(held, 36 << 10);
    buffer.Append(std::string(3000, 'a'));
    EXPECT_EQ(held.Held(), 3008u) << "a first read takes what it needs, in steps of 64";
    buffer.Append(std::string(100, 'b'));
    EXPECT_EQ(held.Held(), 6016u) << "more than fits doubles the storage";
    buffer.Append(std::string(4000, 'c'));
    EXPECT_EQ(held.Held(), 12032u);
    buffer.Consume(7000);
    EXPECT_EQ(held.Held(), 12032u) << "storage with something left in it stays";
    EXPECT_EQ(buffer.Data(), std::string(100, 'c'));
    buffer.Consume(100);
    EXPECT_EQ(held.Held(), 0u) << "an empty buffer holds nothing";
    EXPECT_TRUE(buffer.Empty());
    buffer.Append(std::string(30000, 'd'));
    buffer.Append(std::string(6000, 'e'));
    EXPECT_EQ(held.Held(), 36u << 10) << "doubling stops at the buffer's limit";
  }
  EXPECT_EQ(held.Held(), 0u);
  EXPECT_EQ(total.Held(), 0u);
}

}  // namespace
