/*
 * Checks lintra::decode, which turns maps of centre logits, offsets and subpixel positions into a
 * fixed number of slots per image, each with a row of class logits and a row of vertices. Most
 * tests change a few cells of otherwise uniform maps, so that slot order and vertex positions can
 * be worked out by hand. Between them they pin the order of the slots, the filling of empty ones,
 * the clamping of points, the output types and the refusal of wrong channel counts.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/gridspot.h"

namespace {

// Fills each logit column a slot has no value for. It lies far below the logits used here, so a
// maximum over the classes finds the real one.
constexpr double kNeg = -10000.0;

// Untrained-head maps: centre logits `logits`, offsets 0.0, subpixel 0.5.
struct Maps {
  at::Tensor logits, offsets, subpixel;
  Maps(at::Tensor l, int64_t p) : logits(std::move(l)) {
    // The sizes come from the member because `l` has already been moved from.
    const int64_t B = logits.size(0), H = logits.size(2), W = logits.size(3);
    // Two channels per vertex, x then y, so vertex v uses channels 2v and 2v + 1.
    offsets = at::zeros({B, 2 * p, H, W});
    subpixel = at::full({B, 2, H, W}, 0.5);
  }
  lintra::Decoded decode(int64_t n, int64_t p) const {
    return lintra::decode(logits, offsets, subpixel, n, p, kNeg);
  }
};

TEST(CenterDecode, StrongestCellFillsSlotZeroInItsColumn) {
  Maps maps(at::zeros({1, 3, 4, 5}), 2);
  // The indices are image, class, row and column: class 2 at row 1, column 3.
  maps.logits.index_put_({0, 2, 1, 3}, 4.0);
  const lintra::Decoded out = maps.decode(6, 2);
  ASSERT_EQ(out.pred_logits.sizes(), (std::vector<int64_t>{1, 6, 3}));
  EXPECT_TRUE(out.pred_logits[0][0].equal(at::tensor({kNeg, kNeg, 4.0}, at::kFloat)));
  // Untrained heads put every vertex at the cell's centre.
  const at::Tensor vertex = at::tensor({3.5f / 5.f, 1.5f / 4.f});
  // Both vertices sit at ((3 + 0.5) / 5, (1 + 0.5) / 4) = (0.7, 0.375), since the offsets are
  // zero.
  EXPECT_TRUE(out.pred_points[0][0].equal(vertex.expand({2, 2})));
}

TEST(CenterDecode, SubpixelMovesMidpointAndOnlyPointsAreClamped) {
  Maps maps(at::zeros({1, 1, 2, 4}), 2);
  maps.logits.index_put_({0, 0, 0, 1}, 3.0);
  maps.subpixel.index_put_({0, 0, 0, 1}, 1.3);       // x: (1 + 1.3) / 4, past column 2's corner
  maps.offsets.index_put_({0, 0, 0, 1}, -0.9);       // vertex 0 x -> below 0
  maps.offsets.index_put_({0, 3, 0, 1}, 1.2);        // vertex 1 y -> above 1
  const at::Tensor pts = maps.decode(1, 2).pred_points[0][0];
  // The midpoint is (0.575, 0.25). Adding the offsets gives x = 0.575 - 0.9 = -0.325 for vertex 0
  // and y = 0.25 + 1.2 = 1.45 for vertex 1, which are clamped to 0 and 1.
  const float cx = (1.f + 1.3f) / 4.f, cy = (0.f + 0.5f) / 2.f;
  EXPECT_FLOAT_EQ(pts[0][0].item<float>(), 0.f);
  EXPECT_FLOAT_EQ(pts[0][1].item<float>(), cy);
  EXPECT_FLOAT_EQ(pts[1][0].item<float>(), cx);
  EXPECT_FLOAT_EQ(pts[1][1].item<float>(), 1.f);
  // Column 1 ends at 2/4, so a midpoint at 0.575 shows that the subpixel value itself is not
  // clamped to the cell.
  EXPECT_GT(cx, 2.f / 4.f);
}

TEST(CenterDecode, SlotsBeyondAllCellsStayEmpty) {
  // K * Hc * Wc = 2 * 1 * 2 = 4 cells, 10 slots.
  Maps maps(at::tensor({1.f, -1.f, 0.5f, 2.f}).view({1, 2, 1, 2}), 3);
  const lintra::Decoded out = maps.decode(10, 3);
  const at::Tensor filled = out.pred_logits[0].narrow(0, 0, 4);
  // Every cell once, raw logit in its channel's column: peaks (1, 2) first, then non-peaks.
  EXPECT_TRUE(filled.ne(kNeg).sum(1).eq(1).all().item<bool>());
  // The maximum of each row is its one real logit, so a sum of 2.5 ties the four filled slots to
  // the four inputs in whatever order they come.
  EXPECT_FLOAT_EQ(std::get<0>(filled.max(1)).sum().item<float>(), 1.f - 1.f + 0.5f + 2.f);
  // Class 0 holds 1 and -1, class 1 holds 0.5 and 2. Each class has its own peak, and the stronger
  // one takes slot 0.
  EXPECT_FLOAT_EQ(out.pred_logits[0][0][1].item<float>(), 2.f);
  EXPECT_FLOAT_EQ(out.pred_logits[0][1][0].item<float>(), 1.f);
  EXPECT_TRUE(out.pred_logits[0].narrow(0, 4, 6).eq(kNeg).all().item<bool>());
  EXPECT_TRUE(out.pred_points[0].narrow(0, 4, 6).eq(0.0).all().item<bool>());
}

TEST(CenterDecode, ScoresThatRoundToOneAreAllPeaks) {
  // sigmoid(20) and sigmoid(30) are both 1.0f: neighbours that tie as scores.
  Maps maps(at::full({1, 1, 3, 3}, -5.0), 1);
  maps.logits.index_put_({0, 0, 0, 0}, 20.0);
  maps.logits.index_put_({0, 0, 0, 1}, 30.0);
  const at::Tensor firsts = maps.decode(2, 1).pred_logits[0].squeeze(1);
  // The sum does not depend on which of the two comes first. If 20 lost its peak to 30, a peak
  // among the -5 cells could take the second slot and the sum would be 25.
  EXPECT_FLOAT_EQ(firsts.sum().item<float>(), 50.f);
}

TEST(CenterDecode, ZeroSlotsAndReducedPrecision) {
  // Half-precision logits that require gradients check that decode still returns float32 results
  // cut off from the graph.
  Maps maps(at::randn({2, 3, 4, 4}).to(at::kHalf).requires_grad_(), 2);
  const lintra::Decoded none = maps.decode(0, 2);
  // With no slots the other dimensions must keep their sizes, so callers can still index and join
  // the results.
  EXPECT_EQ(none.pred_logits.sizes(), (std::vector<int64_t>{2, 0, 3}));
  EXPECT_EQ(none.pred_points.sizes(), (std::vector<int64_t>{2, 0, 2, 2}));
  const lintra::Decoded out = maps.decode(5, 2);
  EXPECT_EQ(out.pred_logits.scalar_type(), at::kFloat);
  EXPECT_EQ(out.pred_points.scalar_type(), at::kFloat);
  EXPECT_FALSE(out.pred_logits.requires_grad());
  EXPECT_FALSE(out.pred_points.requires_grad());
}

TEST(CenterDecode, ChannelCountsAreChecked) {
  struct Case { int64_t offsets, subpixel; const char* message; };
  // With 8 vertices the offsets need 2 * 8 = 16 channels. Each case gets one count wrong: too few
  // offsets, too many, then a third subpixel channel.
  for (const Case& c : {Case{12, 2, "offsets must have 16 channels and subpixel 2, got 12 / 2"},
                        Case{18, 2, "offsets must have 16 channels and subpixel 2, got 18 / 2"},
                        Case{16, 3, "offsets must have 16 channels and subpixel 2, got 16 / 3"}}) {
    try {
      lintra::decode(at::zeros({1, 3, 4, 4}), at::zeros({1, c.offsets, 4, 4}),
                     at::zeros({1, c.subpixel, 4, 4}), 5, 8, kNeg);
      // Reached only when decode accepts the maps; an exception of another type escapes the
      // handler and fails the test too.
      ADD_FAILURE() << "accepted " << c.offsets << " / " << c.subpixel;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
