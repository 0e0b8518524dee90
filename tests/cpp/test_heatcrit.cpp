/*
 * Pins the steps that turn polylines into heatmap targets, and the focal loss that scores logits
 * against such targets. A line's box sets a Gaussian radius, its arc-length midpoint picks the
 * centre cell, and a clipped Gaussian is written around that cell. The radius and midpoint are
 * tested alone first, then through build_dense_targets, with expected numbers that can be worked
 * out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/heatcrit.h"

namespace {

// Takes x and y alternately and returns one instance of n points; an odd count makes the view
// throw.
at::Tensor pts(std::vector<float> xy) {
  const auto n = static_cast<int64_t>(xy.size() / 2);
  return at::tensor(xy).view({1, n, 2});
}

at::Tensor all_valid(int64_t m, int64_t p) { return at::ones({m, p}, at::kBool); }

TEST(HeatCriterion, GaussianRadiusWorkedValues) {
  at::Tensor h = at::tensor({10.f, 6.f, 3.f, 4.f, 20.f, 0.f});
  at::Tensor w = at::tensor({10.f, 6.f, 3.f, 20.f, 4.f, 10.f});
  at::Tensor r = lintra::gaussian_radius(h, w, 0.7);
  // The radius scales with the box (2.733 * 0.6 = 1.640 for side 6), ignores which side is longer,
  // and is 0 for a zero height.
  const std::vector<float> want{2.733f, 1.640f, 0.820f, 1.893f, 1.893f, 0.f};
  for (int64_t i = 0; i < 6; ++i) EXPECT_NEAR(r[i].item<float>(), want[i], 1e-3) << i;
}

TEST(HeatCriterion, MidpointOnBreakpointAndScaledFrame) {
  at::Tensor mid = lintra::arclength_midpoints(pts({0, 0, 1, 0, 2, 0}), all_valid(1, 3),
                                               std::nullopt, 1e-6);
  EXPECT_FLOAT_EQ(mid[0][0].item<float>(), 1.f);
  // With x scaled by 4 the segments measure 4 and 3, so the midpoint lies 3.5 along the first one.
  // It is returned in unscaled coordinates: 3.5 / 4 = 0.875.
  at::Tensor scaled = lintra::arclength_midpoints(pts({0, 0, 1, 0, 1, 3}), all_valid(1, 3),
                                                  at::tensor({4.f, 1.f}), 1e-6);
  EXPECT_FLOAT_EQ(scaled[0][0].item<float>(), 0.875f);
  EXPECT_FLOAT_EQ(scaled[0][1].item<float>(), 0.f);
  EXPECT_THROW(lintra::arclength_midpoints(at::zeros({2, 2}), all_valid(2, 2), std::nullopt, 1e-6),
               std::invalid_argument);
}

TEST(HeatCriterion, SplatOfTenCellBox) {
  const float lo = 6.f / 32, hi = 16.f / 32;
  lintra::DenseTargets d = lintra::build_dense_targets(
      pts({lo, lo, hi, hi}), all_valid(1, 2), at::tensor({1L}), at::tensor({0L}), 1, 1, 32, 32,
      0.7, 1, 1e-6);
  // The box spans cells 6 to 16 on both axes, so its side is 10 and the radius 2.733 is cut down
  // to 2.
  EXPECT_EQ(d.radius[0].item<int64_t>(), 2);
  at::Tensor heat = d.heatmap[0][0];
  EXPECT_EQ(heat[11][11].item<float>(), 1.f);
  // These values fit sigma = (2 * 2 + 1) / 6: one cell away gives exp(-0.72) = 0.48675, and a
  // diagonal step gives exp(-1.44).
  EXPECT_NEAR(heat[11][12].item<float>(), 0.48675, 1e-5);
  EXPECT_NEAR(heat[12][12].item<float>(), 0.23693, 1e-5);
  EXPECT_NEAR(heat[11][13].item<float>(), 0.05613, 1e-5);
  EXPECT_NEAR(heat[13][13].item<float>(), 0.00315, 1e-5);
  EXPECT_EQ(heat[11][14].item<float>(), 0.f);
  // Outside the 5 by 5 window the map stays exactly zero.
  EXPECT_EQ((heat > 0).sum().item<int64_t>(), 25);
}

TEST(HeatCriterion, WindowLargerThanGrid) {
  // Wc = 8, Hc = 2: the radius-1 window has more rows than the grid.
  lintra::DenseTargets d = lintra::build_dense_targets(
      pts({0, 0, 0.5f, 0, 0.5f, 1}), all_valid(1, 3), at::tensor({1L}), at::tensor({0L}), 1, 1,
      2, 8, 0.7, 1, 1e-6);
  // In grid cells the line runs 4 right and then 2 down, so half of 6 ends at column 3, row 0.
  // Measuring in unit coordinates would give column 4.
  EXPECT_EQ(d.ci[0].item<int64_t>(), 3);
  EXPECT_EQ(d.cj[0].item<int64_t>(), 0);
  EXPECT_EQ(d.heatmap[0][0][0][3].item<float>(), 1.f);
  EXPECT_NEAR(d.heatmap[0][0][1][4].item<float>(), 0.01832, 1e-5);
  // Columns 2 to 4 fit, but only rows 0 and 1 of the window exist: 3 * 2 = 6 cells.
  EXPECT_EQ((d.heatmap > 0).sum().item<int64_t>(), 6);
}

TEST(HeatCriterion, FocalPositiveThreshold) {
  at::Tensor logits = at::zeros({2});
  at::Tensor pos_only = lintra::centernet_focal_loss(logits, at::tensor({0.9999995f, 0.f}), 2, 4,
                                                     std::nullopt);
  // 0.99999 falls short of a positive, and its negative weight (1 - 0.99999)^4 is about 1e-20, so
  // only the zero target adds to the loss.
  at::Tensor neg_only = lintra::centernet_focal_loss(logits, at::tensor({0.99999f, 0.f}), 2, 4,
                                                     std::nullopt);
  // sigmoid(0) = 0.5: a positive costs -log(0.5) * 0.25, a zero target the same.
  EXPECT_NEAR(pos_only.item<float>(), 2 * 0.25 * std::log(2.0), 1e-6);
  EXPECT_NEAR(neg_only.item<float>(), 0.25 * std::log(2.0), 1e-6);
}

}  // namespace
