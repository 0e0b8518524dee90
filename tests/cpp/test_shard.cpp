/*
 * Checks how n positions are split among world processes so that all ranks in range get equally
 * many. Hand-worked cases come first, then a sweep against a plain reference implementation. Ranks
 * outside 0..world-1 are tested separately with literal results, because the reference does not
 * handle negative ranks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/shard.h"

namespace {

using Positions = std::vector<int64_t>;

// The rule written out the plain way: stride slice, then wrap-around padding.
Positions reference(int64_t n, int64_t rank, int64_t world) {
  Positions out;
  if (world <= 1) {
    for (int64_t p = 0; p < n; ++p) out.push_back(p);
    return out;
  }
  for (int64_t p = rank; p < n; p += world) out.push_back(p);
  // Rounded up, so 10 positions over 4 ranks give 3 each.
  const int64_t target = (n + world - 1) / world;
  for (int64_t i = 0; static_cast<int64_t>(out.size()) < target && n > 0; ++i) {
    // Padding starts again at the rank itself, not after the slice's last entry: for n = 10, world
    // = 4, rank 2 holds 2, 6 and then adds 2 % 10 = 2.
    out.push_back((rank + i * world) % n);
  }
  return out;
}

TEST(Shard, WorkedExampleTenOverFour) {
  EXPECT_EQ(lintra::shard_positions(10, 0, 4), (Positions{0, 4, 8}));
  EXPECT_EQ(lintra::shard_positions(10, 1, 4), (Positions{1, 5, 9}));
  EXPECT_EQ(lintra::shard_positions(10, 2, 4), (Positions{2, 6, 2}));
  EXPECT_EQ(lintra::shard_positions(10, 3, 4), (Positions{3, 7, 3}));
}

TEST(Shard, ShortOrders) {
  EXPECT_EQ(lintra::shard_positions(3, 0, 2), (Positions{0, 2}));
  EXPECT_EQ(lintra::shard_positions(3, 1, 2), (Positions{1, 1}));
  // Rank 2 lies past both positions, so its slice is empty and its single entry is padding: 2 % 2
  // = 0.
  EXPECT_EQ(lintra::shard_positions(2, 2, 4), (Positions{0}));
  EXPECT_EQ(lintra::shard_positions(2, 3, 4), (Positions{1}));
  EXPECT_TRUE(lintra::shard_positions(0, 1, 3).empty());
}

TEST(Shard, SingleProcessTakesEverything) {
  for (int64_t world : {1, 0, -2}) {
    // With a world of 1 or less the rank is ignored, even one as large as 7.
    EXPECT_EQ(lintra::shard_positions(4, 7, world), (Positions{0, 1, 2, 3}));
  }
}

TEST(Shard, MatchesPlainRuleAndEqualLengths) {
  for (int64_t n = 0; n <= 23; ++n) {
    for (int64_t world = 2; world <= 9; ++world) {
      const size_t target = static_cast<size_t>((n + world - 1) / world);
      for (int64_t rank = 0; rank < world; ++rank) {
        const Positions got = lintra::shard_positions(n, rank, world);
        EXPECT_EQ(got, reference(n, rank, world)) << n << " " << rank << " " << world;
        EXPECT_EQ(got.size(), target);
      }
    }
  }
}

TEST(Shard, OutOfRangeRanksFollowSliceAndFloorModulo) {
  // Past the end: the slice is empty, padding wraps.
  EXPECT_EQ(lintra::shard_positions(3, 5, 2), (Positions{2, 1}));
  // Negative start counts from the end; the padding modulo is never negative.
  EXPECT_EQ(lintra::shard_positions(5, -1, 2), (Positions{4, 4, 1}));
  // -9 is still negative after adding 5, so the start is clamped to 0 and no padding is needed.
  EXPECT_EQ(lintra::shard_positions(5, -9, 2), (Positions{0, 2, 4}));
}

}  // namespace
