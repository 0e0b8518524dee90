/*
 * Computes polyline losses by masking: each loss is worked out for all slots or segments,
 * multiplied by a 0/1 mask and summed per instance, so shapes stay fixed whatever the number of
 * valid vertices. The edge loss takes its mask from segment_mask, the padding loss its target from
 * last_valid_vertex, and reduce can then total the instances.
 */
#include "core/vertcrit.h"

namespace lintra {

namespace {

using at::indexing::None;
using at::indexing::Slice;

at::Tensor f32(const at::Tensor& t) { return t.to(at::kFloat); }

// Slots 1..P-1 minus slots 0..P-2, each slice cast before the subtraction.
at::Tensor segments(const at::Tensor& points) {
  return f32(points.index({Slice(), Slice(1, None)})) -
         f32(points.index({Slice(), Slice(None, -1)}));
}

}  // namespace

at::Tensor masked_point_l1_per_instance(const at::Tensor& pred, const at::Tensor& gt,
                                        const at::Tensor& valid) {
  at::Tensor d = (f32(pred) - f32(gt)).abs().sum(-1);
  d = d * f32(valid);
  return d.sum(-1);
}

at::Tensor segment_mask(const at::Tensor& gt, const at::Tensor& valid, double eps) {
  if (gt.size(1) < 2) {
    return at::zeros({gt.size(0), 0}, gt.options().dtype(at::kBool));
  }
  at::Tensor both = valid.index({Slice(), Slice(None, -1)}) & valid.index({Slice(), Slice(1, None)});
  at::Tensor length = segments(gt).norm(2, {-1});
  return both & (length > eps);
}

at::Tensor edge_direction_no_segments(const at::Tensor& pred) {
  return pred.new_zeros({pred.size(0)}, pred.options().dtype(at::kFloat));
}

at::Tensor edge_direction_per_instance(const at::Tensor& pred, const at::Tensor& gt,
                                       const at::Tensor& valid, double eps) {
  if (gt.size(1) < 2) return edge_direction_no_segments(pred);
  at::Tensor w = f32(segment_mask(gt, valid, eps));
  at::Tensor pv = segments(pred);
  at::Tensor gv = segments(gt);
  at::Tensor dot = (pv * gv).sum(-1);
  // The floor avoids division by zero: with a positive eps, a predicted segment of zero length has
  // dot 0, so cos is 0 and it costs 1.
  at::Tensor den = (pv.norm(2, {-1}) * gv.norm(2, {-1})).clamp_min(eps * eps);
  at::Tensor cos = dot / den;
  return ((1.0 - cos) * w).sum(-1);
}

at::Tensor last_valid_vertex(const at::Tensor& gt, const at::Tensor& valid) {
  const int64_t m = gt.size(0);
  // Using the count as an index relies on valid slots coming first: valid 1, 1, 0 gives n = 2 and
  // slot 1. With no valid slot the clamp picks slot 0 instead of -1.
  at::Tensor n = valid.sum(1).to(at::kLong);
  at::Tensor idx = (n - 1).clamp_min(0);
  return f32(gt).gather(1, idx.view({m, 1, 1}).expand({m, 1, 2}));
}

at::Tensor pad_slot_per_instance(const at::Tensor& pred, const at::Tensor& gt,
                                 const at::Tensor& valid) {
  at::Tensor last = last_valid_vertex(gt, valid);
  // last has a single slot, which broadcasts against all P predicted slots.
  at::Tensor d = (f32(pred) - last).abs().sum(-1);
  d = d * f32(valid.bitwise_not());
  return d.sum(-1);
}

at::Tensor reduce(const at::Tensor& per_instance, Reduction reduction) {
  return reduction == Reduction::Sum ? per_instance.sum() : per_instance;
}

}  // namespace lintra
