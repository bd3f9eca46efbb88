// The system random source: outputs differ and cover the byte range.
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "os/random.h"

namespace {

TEST(RandomTest, SuccessiveOutputsDiffer) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(os::RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(os::RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<unsigned char, 32>{}));
  EXPECT_TRUE(os::RandomBytes(nullptr, 0));
}

TEST(RandomTest, LargeRequestsAreFilledWithEveryByteValue) {
  // 64 KiB of uniform bytes miss a given value with probability (255/256)^65536 < 1e-111.
  std::vector<unsigned char> buf(65536, 0);
  ASSERT_TRUE(os::RandomBytes(buf.data(), buf.size()));
  std::array<int, 256> seen{};
  for (const unsigned char c : buf) ++seen[c];
  for (int v = 0; v < 256; ++v) EXPECT_GT(seen[v], 0) << v;
}

}  // namespace
