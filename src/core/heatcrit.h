// Dense CenterNet targets for polylines and the penalty-reduced focal loss.
// Everything computes in float32 on the device of its tensor inputs, as whole-batch tensor work.
#pragma once

#include <ATen/ATen.h>

#include "core/shape_text.h"

#include <optional>

namespace lintra {

// Point at half the arc length of every padded polyline. points (M, P, 2) of any floating type,
// valid (M, P) bool. Lengths are measured in points * scale_xy (two elements: x, y) when given;
// the point is returned in the frame of `points`. Polylines with a total length <= eps (fewer
// than two valid vertices, zero length, NaN) fall back to slot 0. (M, 2) float32, never a view.
at::Tensor arclength_midpoints(const at::Tensor& points, const at::Tensor& valid,
                               const std::optional<at::Tensor>& scale_xy, double eps);

// CornerNet radius of boxes (height, width) that still overlap by min_overlap when shifted:
// the smallest of three roots, each sum divided by 2, discriminants clamped at 0. Unrounded.
at::Tensor gaussian_radius(const at::Tensor& height, const at::Tensor& width, double min_overlap);

struct DenseTargets {
  at::Tensor heatmap;   // (B, K, Hc, Wc) float32, max-merged splats, 1.0 at every centre cell
  at::Tensor center;    // (M, 2) float32 normalised midpoint, lengths measured in cells
  at::Tensor ci;        // (M,) int64 column of the centre cell
  at::Tensor cj;        // (M,) int64 row of the centre cell
  at::Tensor subpixel;  // (M, 2) float32 fraction of the midpoint inside its cell, in [0, 1]
  at::Tensor offsets;   // (M, P, 2) float32 every slot minus `center`
  at::Tensor radius;    // (M,) int64 splat radius, at least min_radius
};

// Dense targets of M real instances on a B x K x Hc x Wc heatmap. Each Gaussian splat is
// evaluated only inside its (2r + 1)-cell square window clamped to the grid; the values equal
// the whole-grid formulation, since everything outside the window is 0 and merging is by max.
DenseTargets build_dense_targets(const at::Tensor& points, const at::Tensor& valid,
                                 const at::Tensor& labels, const at::Tensor& batch_index,
                                 int64_t batch_size, int64_t num_classes, int64_t hc, int64_t wc,
                                 double min_overlap, int64_t min_radius, double eps);

// Penalty-reduced pixel-wise focal loss on raw logits: -(sum pos + sum neg) / max(n, 1), n the
// count of targets >= 0.999999 unless num_pos is given. 0-dim float32 on the logits' device.
at::Tensor centernet_focal_loss(const at::Tensor& logits, const at::Tensor& gt, double alpha,
                                double beta, std::optional<double> num_pos);

}  // namespace lintra
