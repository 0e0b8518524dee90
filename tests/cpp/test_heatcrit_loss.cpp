/*
 * Covers the checks and the selection step around the heatmap loss: shapes of the predicted maps,
 * gathering of real instances from padded targets, and detection of non-finite loss parts.
 * Refusals are compared by their full message through message_of, so a change of wording breaks
 * these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/heatcrit_loss.h"

namespace {

// Returns the text of a std::invalid_argument, or an empty string when f throws nothing; other
// exception types pass through and fail the calling test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(HeatCriterionLoss, MapShapeMessages) {
  auto z = [](std::vector<int64_t> s) { return at::zeros(s); };
  EXPECT_EQ(message_of([&] {
              lintra::check_dense_maps(z({2, 4, 64, 64}), z({2, 16, 64, 64}), z({2, 2, 64, 64}), 3, 8);
            }),
            "center_logits must be (B, 3, Hc, Wc), got (2, 4, 64, 64)");
  // 15 channels cannot hold x and y for the minimum of 8 points, which takes 16. The expected 64
  // by 64 size matches the centre map.
  EXPECT_EQ(message_of([&] {
              lintra::check_dense_maps(z({2, 3, 64, 64}), z({2, 15, 64, 64}), z({2, 2, 64, 64}), 3, 8);
            }),
            "offsets must be (B, 2 * P >= 16, 64, 64), got (2, 15, 64, 64)");
  EXPECT_EQ(message_of([&] {
              lintra::check_dense_maps(z({2, 3, 64, 64}), z({2, 16, 64, 64}), z({2, 3, 64, 64}), 3, 8);
            }),
            "subpixel must be (B, 2, 64, 64), got (2, 3, 64, 64)");
  // The return value is the point count the offsets carry, 20 / 2 = 10, which may exceed the
  // minimum of 8.
  EXPECT_EQ(lintra::check_dense_maps(z({2, 3, 8, 8}), z({2, 20, 8, 8}), z({2, 2, 8, 8}), 3, 8), 10);
}

TEST(HeatCriterionLoss, RealInstancesArePaddedWithTheirLastSlot) {
  // Instance 1 holds (6, 7), (8, 9), (10, 11), and only its first point is valid.
  at::Tensor points = at::arange(12, at::kFloat).view({1, 2, 3, 2});
  at::Tensor valid = at::tensor({1, 1, 0, 1, 0, 0}).view({1, 2, 3});
  at::Tensor labels = at::tensor({0L, 2L}).view({1, 2});
  lintra::RealInstances inst =
      lintra::select_real_instances(labels.gt(0), points, valid, labels, at::kCPU, 2, 5);
  ASSERT_EQ(inst.m, 1);
  EXPECT_EQ(inst.gidx[0].item<int64_t>(), 1);
  EXPECT_EQ(inst.pts.sizes(), (std::vector<int64_t>{1, 5, 2}));
  // Padding from 3 to 5 slots repeats the last stored slot, (10, 11), even though that slot is
  // invalid. The added slots are invalid too, so the valid count stays 1.
  EXPECT_TRUE(inst.pts[0][4].equal(at::tensor({10.f, 11.f})));
  EXPECT_EQ(inst.valid.sum().item<int64_t>(), 1);

  // With nothing selected the tensors keep the padded width of 5, so later code sees consistent
  // shapes with zero rows.
  lintra::RealInstances none =
      lintra::select_real_instances(at::zeros({1, 2}, at::kBool), points, valid, labels, at::kCPU, 2, 5);
  EXPECT_EQ(none.pts.sizes(), (std::vector<int64_t>{0, 5, 2}));
  EXPECT_EQ(none.valid.sizes(), (std::vector<int64_t>{0, 5}));

  EXPECT_EQ(message_of([&] {
              // The selected label is 2, which lies outside 1..K once K is 1.
              lintra::select_real_instances(labels.gt(0), points, valid, labels, at::kCPU, 1, 5);
            }),
            "targets['labels'] must be category ids in 1..K for real instances");
}

TEST(HeatCriterionLoss, NonFiniteComponentsNamedInOrder) {
  // NaN and infinity both count as non-finite; the finite first entry must not be named.
  std::vector<at::Tensor> c{at::scalar_tensor(1.f), at::scalar_tensor(NAN),
                            at::scalar_tensor(INFINITY)};
  EXPECT_EQ(message_of([&] {
              lintra::check_finite(c, {"loss_center", "loss_offsets", "loss_subpixel"});
            }),
            "non-finite loss component(s): loss_offsets, loss_subpixel");
}

}  // namespace
