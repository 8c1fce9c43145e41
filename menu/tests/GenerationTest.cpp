// The round counters behind stale-callback checks: the wrap that never
// reaches 0 and the bound that hot-key ids leave room for.
#include <gtest/gtest.h>

#include <limits>

#include "menu/Generation.h"
#include "menu/GlobalShortcuts.h"

namespace ostrel::menu {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(WrappingGenerationTest, AdvancesPastItsLargestValueToOne) {
  struct Case {
    std::uint64_t from;
    std::uint64_t next;
  };
  // In 64 bits kMax + 1 would be 0, so the last row expects the step to land on 1.
  const Case cases[] = {{0, 1}, {1, 2}, {41, 42}, {kMax - 1, kMax}, {kMax, 1}};
  for (const Case& c : cases) {
    WrappingGeneration g(c.from);
    EXPECT_EQ(g.advance(), c.next) << c.from;
    EXPECT_EQ(g.value(), c.next) << c.from;
  }
}

TEST(WrappingGenerationTest, ANumberFromBeforeTheWrapIsStaleAfterIt) {
  WrappingGeneration g(kMax - 1);
  // After the wrap to 1 both saved numbers are larger than the current one. An order comparison
  // would take them for newer rounds; they have to be refused for being different.
  const std::uint64_t beforeLast = g.value();
  const std::uint64_t last = g.advance();
  EXPECT_TRUE(g.isCurrent(last));
  EXPECT_FALSE(g.isCurrent(beforeLast));
  const std::uint64_t wrapped = g.advance();
  EXPECT_EQ(wrapped, 1u);
  EXPECT_TRUE(g.isCurrent(wrapped)) << "the wrapped round is a round like any other";
  EXPECT_FALSE(g.isCurrent(last));
  EXPECT_FALSE(g.isCurrent(beforeLast));
}

TEST(WrappingGenerationTest, ZeroIsNeverCurrent) {
  EXPECT_FALSE(WrappingGeneration().isCurrent(0)) << "before the first round";
  WrappingGeneration g(kMax);
  g.advance();
  EXPECT_FALSE(g.isCurrent(0));
}

TEST(BoundedGenerationTest, StopsAtItsLastNumberAndKeepsIt) {
  BoundedGeneration g(3);
  EXPECT_EQ(g.value(), 0u);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    EXPECT_TRUE(g.advance()) << n;
    EXPECT_EQ(g.value(), n);
  }
  // The fourth step fails and leaves 3 in place. Starting over at 1 would bring old ids back to
  // life.
  EXPECT_FALSE(g.advance());
  EXPECT_EQ(g.value(), 3u);
  EXPECT_FALSE(g.advance()) << "exhausted for good";
  EXPECT_EQ(g.value(), 3u);
}

TEST(BoundedGenerationTest, TheHotKeyBoundLeavesRoomForTenSlots) {
  // The ids are generation * 16 + slot (1..10) in 32 bits.
  EXPECT_LE(std::uint64_t{kMaximumHotKeyGeneration} * 16 + 10, std::numeric_limits<std::uint32_t>::max());
  // Together the two checks pin the bound to 268435455: times 16 plus 10 is 4294967290, which fits
  // under 4294967295, while one generation more gives 4294967306. In 32 bits that second sum would
  // wrap to 10, hence the 64-bit arithmetic.
  EXPECT_GT((std::uint64_t{kMaximumHotKeyGeneration} + 1) * 16 + 10, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace ostrel::menu
