// The steps of CenterNetPolylineLoss.forward that are tensor work. The binding runs them in
// order and makes the two calls that go through Python (reverse_padded_points, masked_point_l1).
#pragma once

#include <ATen/ATen.h>

#include <string>
#include <vector>

namespace lintra {

// Shape checks of the float32 dense maps (centre, then offsets, then subpixel); returns P, the
// vertex slots the offset map carries. Throws ValueError (core/errors.h) with the loss's
// messages.
int64_t check_dense_maps(const at::Tensor& center, const at::Tensor& offsets,
                         const at::Tensor& subpixel, int64_t num_classes, int64_t p_max);

// The real instances of a batch, ordered by batch element, then ground-truth slot, with their
// vertex slots widened to P.
struct RealInstances {
  at::Tensor bidx;    // (M,) int64 batch element
  at::Tensor gidx;    // (M,) int64 ground-truth slot
  at::Tensor pts;     // (M, P, 2) float32
  at::Tensor valid;   // (M, P) bool
  at::Tensor labels;  // (M,) int64 category ids, checked to lie in 1..K
  int64_t m = 0;
};

// `mask` (B, G), any type, marks the real instances; points, valid and labels are the batch
// targets, moved to `device`. Pads slots Pt..P-1 by repeating slot Pt - 1 (invalid).
RealInstances select_real_instances(const at::Tensor& mask, const at::Tensor& points,
                                    const at::Tensor& valid, const at::Tensor& labels,
                                    at::Device device, int64_t num_classes, int64_t p);

// The values of every channel of `map` (B, C, Hc, Wc) at each instance's centre cell: (M, C).
at::Tensor values_at_centres(const at::Tensor& map, const at::Tensor& bidx, const at::Tensor& ci,
                             const at::Tensor& cj);

// Sum over instances of the smaller of the two orientations' L1, per valid slot (floor 1).
at::Tensor orientation_free_offset_loss(const at::Tensor& l1_fwd, const at::Tensor& l1_rev,
                                        const at::Tensor& valid);

// Sum of |pred - target| over the M x 2 entries, divided by M.
at::Tensor subpixel_loss(const at::Tensor& pred_sub, const at::Tensor& target_sub, int64_t m);

// 0.0 that stays on the autograd graph of `map` (its gradient is all zero).
at::Tensor attached_zero(const at::Tensor& map);

// Throws "non-finite loss component(s): ..." naming the bad components in order.
void check_finite(const std::vector<at::Tensor>& components, const std::vector<std::string>& names);

// ((0 + w0 * c0) + w1 * c1) + ... in float32 on `device`.
at::Tensor weighted_total(const std::vector<at::Tensor>& components,
                          const std::vector<double>& weights, at::Device device);

}  // namespace lintra
