/*
 * Checks per-instance vertex losses on a small polyline with a padded slot, then their reduction
 * and their handling of mixed types. The point and edge losses must ignore the padded slot, while
 * the pad-slot loss looks at it alone.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/vertcrit.h"

namespace {

// One instance, three slots, the last padded.
struct Example {
  at::Tensor pred = at::tensor({0.f, 0.f, 1.f, 0.f, 2.f, 0.f}).view({1, 3, 2});
  at::Tensor gt = at::tensor({0.f, 0.f, 1.f, 1.f, 1.f, 1.f}).view({1, 3, 2});
  at::Tensor valid = at::tensor({1, 1, 0}).to(at::kBool).view({1, 3});
};

TEST(VertexLosses, WorkedExample) {
  Example e;
  // Slot 1 is off by 0 + 1 and slot 0 by nothing; the total is not divided by the two valid slots.
  EXPECT_FLOAT_EQ(lintra::masked_point_l1_per_instance(e.pred, e.gt, e.valid).item<float>(), 1.f);
  at::Tensor seg = lintra::segment_mask(e.gt, e.valid, 1e-6);
  ASSERT_EQ(seg.sizes(), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(seg[0][0].item<bool>());
  // Segment 1 ends in the padded slot, and its target length is zero as well.
  EXPECT_FALSE(seg[0][1].item<bool>());
  // Only segment 0 counts: directions (1, 0) and (1, 1) / sqrt(2) have cosine 1 / sqrt(2), and the
  // loss is one minus that.
  EXPECT_NEAR(lintra::edge_direction_per_instance(e.pred, e.gt, e.valid, 1e-6).item<float>(),
              1.0 - 1.0 / std::sqrt(2.0), 1e-6);
  at::Tensor last = lintra::last_valid_vertex(e.gt, e.valid);
  EXPECT_TRUE(last.equal(at::tensor({1.f, 1.f}).view({1, 1, 2})));
  // The padded prediction (2, 0) is compared with the last valid target (1, 1): 1 + 1 = 2.
  EXPECT_FLOAT_EQ(lintra::pad_slot_per_instance(e.pred, e.gt, e.valid).item<float>(), 2.f);
}

TEST(VertexLosses, ReductionKeepsTensorForNone) {
  at::Tensor per = at::tensor({1.f, 2.f});
  // None must hand back the same tensor object, not an equal copy.
  EXPECT_TRUE(lintra::reduce(per, lintra::Reduction::None).is_same(per));
  at::Tensor total = lintra::reduce(per, lintra::Reduction::Sum);
  EXPECT_EQ(total.dim(), 0);
  EXPECT_FLOAT_EQ(total.item<float>(), 3.f);
  EXPECT_FLOAT_EQ(lintra::reduce(at::zeros({0}), lintra::Reduction::Sum).item<float>(), 0.f);
}

TEST(VertexLosses, MixedInputTypesComputeInFloat32) {
  Example e;
  at::Tensor l1 = lintra::masked_point_l1_per_instance(e.pred.to(at::kDouble),
                                                       e.gt.to(at::kHalf), e.valid);
  EXPECT_EQ(l1.scalar_type(), at::kFloat);
  // A single target slot has no segment, so the mask has width 0 although valid still has three
  // slots.
  EXPECT_EQ(lintra::segment_mask(e.gt.index({at::indexing::Slice(), at::indexing::Slice(0, 1)}),
                                 e.valid, 1e-6)
                .sizes(),
            (std::vector<int64_t>{1, 0}));
}

}  // namespace
