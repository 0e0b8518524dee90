// Per-instance losses on matched predicted and ground-truth polylines.
// pred, gt: (m, P, 2) of any numeric type; valid: (m, P) bool. Every function casts the
// vertex slices it uses to float32 before subtracting, returns float32 (the mask: bool) on the
// inputs' device and stays on the autograd graph. No loss normalises: callers divide by their
// own count of points, segments or padded slots.
#pragma once

#include <ATen/ATen.h>

#include <string>

namespace lintra {

enum class Reduction { Sum, None };

// Per instance: sum over valid slots of |dx| + |dy|. (m,)
at::Tensor masked_point_l1_per_instance(const at::Tensor& pred, const at::Tensor& gt,
                                        const at::Tensor& valid);

// Segment i (slots i, i + 1) counts when both slots are valid and the ground-truth segment is
// strictly longer than eps. (m, P - 1) bool; (m, 0) when P < 2.
at::Tensor segment_mask(const at::Tensor& gt, const at::Tensor& valid, double eps);

// Per instance: sum over counted segments of 1 - cos(pred segment, gt segment), the product of
// the two lengths floored at eps * eps and cos left unclipped. (m,)
at::Tensor edge_direction_per_instance(const at::Tensor& pred, const at::Tensor& gt,
                                       const at::Tensor& valid, double eps);

// Zeros of edge_direction_per_instance when there is no segment (P < 2): float32 (m,) like pred.
at::Tensor edge_direction_no_segments(const at::Tensor& pred);

// gt (as float32) at slot max(count of valid slots - 1, 0) of every instance. (m, 1, 2)
at::Tensor last_valid_vertex(const at::Tensor& gt, const at::Tensor& valid);

// Per instance: sum over invalid slots of the L1 distance to the last valid gt vertex. (m,)
at::Tensor pad_slot_per_instance(const at::Tensor& pred, const at::Tensor& gt,
                                 const at::Tensor& valid);

// Sum: a 0-dim float32 total (0.0 when empty). None: `per_instance` itself.
at::Tensor reduce(const at::Tensor& per_instance, Reduction reduction);

}  // namespace lintra
