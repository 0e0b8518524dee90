#include "core/heatcrit.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace lintra {

namespace {

using at::indexing::None;
using at::indexing::Slice;

at::Tensor f32(const at::Tensor& t) { return t.to(at::kFloat); }

}  // namespace

at::Tensor arclength_midpoints(const at::Tensor& points, const at::Tensor& valid,
                               const std::optional<at::Tensor>& scale_xy, double eps) {
  expect_dims(points.sizes(), 3);
  const int64_t m = points.size(0);
  const int64_t p = points.size(1);
  at::Tensor pts = f32(points);
  if (m == 0) return at::empty({0, 2}, pts.options());
  if (p < 2) return pts.select(1, 0).clone();

  at::Tensor sc = pts;
  if (scale_xy.has_value()) {
    sc = pts * scale_xy->to(pts.device(), at::kFloat).reshape({1, 1, 2});
  }
  at::Tensor w = f32(valid.index({Slice(), Slice(None, -1)}) & valid.index({Slice(), Slice(1, None)}));
  at::Tensor seg =
      (sc.index({Slice(), Slice(1, None)}) - sc.index({Slice(), Slice(None, -1)})).norm(2, {-1}) * w;
  at::Tensor cum = at::cat({at::zeros({m, 1}, seg.options()), seg.cumsum(1)}, 1);
  at::Tensor total = cum.select(1, p - 1);
  at::Tensor half = total * 0.5;

  // Non-strict: a midpoint exactly on breakpoint j starts segment j at t = 0.
  at::Tensor k = (cum.index({Slice(), Slice(None, p - 1)}) <= half.unsqueeze(1)).sum(1) - 1;
  k = k.clamp(0, p - 2);
  at::Tensor seg_k = seg.gather(1, k.unsqueeze(1)).squeeze(1);
  at::Tensor cum_k = cum.gather(1, k.unsqueeze(1)).squeeze(1);
  at::Tensor t = ((half - cum_k) / seg_k.clamp_min(eps)).clamp(0.0, 1.0);

  at::Tensor ka = k.view({m, 1, 1}).expand({m, 1, 2});
  at::Tensor a = pts.gather(1, ka).squeeze(1);
  at::Tensor b = pts.gather(1, ka + 1).squeeze(1);
  at::Tensor mid = a + t.unsqueeze(1) * (b - a);
  return at::where((total > eps).unsqueeze(1), mid, pts.select(1, 0));
}

at::Tensor gaussian_radius(const at::Tensor& height, const at::Tensor& width, double min_overlap) {
  const double mo = min_overlap;
  at::Tensor h = f32(height);
  at::Tensor w = f32(width);

  at::Tensor b1 = h + w;
  at::Tensor c1 = w * h * (1 - mo) / (1 + mo);
  at::Tensor r1 = (b1 + (b1 * b1 - c1 * 4).clamp_min(0.0).sqrt()) / 2;

  at::Tensor b2 = (h + w) * 2;
  at::Tensor c2 = (1 - mo) * w * h;
  at::Tensor r2 = (b2 + (b2 * b2 - c2 * 16).clamp_min(0.0).sqrt()) / 2;

  at::Tensor b3 = -2 * mo * (h + w);
  at::Tensor c3 = (mo - 1) * w * h;
  at::Tensor r3 = (b3 + (b3 * b3 - 16 * mo * c3).clamp_min(0.0).sqrt()) / 2;

  return at::minimum(at::minimum(r1, r2), r3);
}

DenseTargets build_dense_targets(const at::Tensor& points, const at::Tensor& valid,
                                 const at::Tensor& labels, const at::Tensor& batch_index,
                                 int64_t batch_size, int64_t num_classes, int64_t hc, int64_t wc,
                                 double min_overlap, int64_t min_radius, double eps) {
  expect_dims(points.sizes(), 3);
  const int64_t m = points.size(0);
  at::Tensor pts = f32(points);
  const auto fopt = pts.options();
  const auto lopt = fopt.dtype(at::kLong);

  at::Tensor cells =
      at::tensor(at::ArrayRef<double>{static_cast<double>(wc), static_cast<double>(hc)},
                 fopt.dtype(at::kDouble))
          .to(fopt);

  DenseTargets out;
  out.center = arclength_midpoints(pts, valid, cells, eps);
  at::Tensor u = out.center * cells;
  out.ci = u.select(1, 0).floor().to(at::kLong).clamp(0, wc - 1);
  out.cj = u.select(1, 1).floor().to(at::kLong).clamp(0, hc - 1);
  out.subpixel = (u - f32(at::stack({out.ci, out.cj}, 1))).clamp(0.0, 1.0);
  out.offsets = pts - out.center.unsqueeze(1);

  at::Tensor heat = at::zeros({batch_size * num_classes, hc * wc}, fopt);
  out.radius = at::zeros({m}, lopt);
  out.heatmap = heat.view({batch_size, num_classes, hc, wc});
  if (m == 0) return out;

  // Extent of the valid vertices in cells; invalid slots never win the min / max.
  const double inf = std::numeric_limits<double>::infinity();
  at::Tensor keep = valid.unsqueeze(-1);
  at::Tensor lo = at::where(keep, pts, at::full_like(pts, inf)).amin(1) * cells;
  at::Tensor hi = at::where(keep, pts, at::full_like(pts, -inf)).amax(1) * cells;
  at::Tensor wh = (hi - lo).clamp_min(0.0);

  at::Tensor r = gaussian_radius(wh.select(1, 1), wh.select(1, 0), min_overlap);
  out.radius = at::nan_to_num(r, 0.0, c10::nullopt, c10::nullopt)
                   .floor()
                   .to(at::kLong)
                   .clamp_min(min_radius);
  // Cast before the float scalar: int64 + 1.0 would take the default dtype, not float32.
  at::Tensor sigma = (f32(out.radius * 2) + 1.0) / 6.0;

  // One window of the batch's largest radius serves every instance; reading that radius back
  // to the host once is the only sync, and sizes the window. Cells beyond an instance's own
  // radius are masked to 0, which the max-merge into a zero heatmap leaves unchanged.
  const int64_t r_max = out.radius.max().item<int64_t>();
  if (r_max < 0) return out;  // no cell lies inside any window
  const int64_t ry = std::min(r_max, hc);
  const int64_t rx = std::min(r_max, wc);
  const int64_t sy = std::min(2 * ry + 1, hc);
  const int64_t sx = std::min(2 * rx + 1, wc);

  // Shifted to lie inside the grid, the window still covers every in-grid cell of the square
  // (a window as large as the grid is the whole axis).
  at::Tensor y0 = (out.cj - ry).clamp(0, hc - sy);
  at::Tensor x0 = (out.ci - rx).clamp(0, wc - sx);
  at::Tensor rows = y0.unsqueeze(1) + at::arange(sy, lopt).unsqueeze(0);  // (M, sy)
  at::Tensor cols = x0.unsqueeze(1) + at::arange(sx, lopt).unsqueeze(0);  // (M, sx)

  at::Tensor dy = f32(rows - out.cj.unsqueeze(1)).unsqueeze(2);  // (M, sy, 1)
  at::Tensor dx = f32(cols - out.ci.unsqueeze(1)).unsqueeze(1);  // (M, 1, sx)
  at::Tensor s = sigma.view({m, 1, 1});
  at::Tensor g = at::exp(-(dx * dx + dy * dy) / (2 * s * s));
  at::Tensor rad = out.radius.view({m, 1, 1});
  g = g * f32(dx.abs().le(rad) & dy.abs().le(rad));

  at::Tensor row = batch_index.to(at::kLong) * num_classes + (labels.to(at::kLong) - 1);
  at::Tensor flat = row.view({m, 1, 1}) * (hc * wc) + rows.unsqueeze(2) * wc + cols.unsqueeze(1);
  heat.view({-1}).scatter_reduce_(0, flat.reshape({-1}), g.reshape({-1}), "amax",
                                  /*include_self=*/true);
  return out;
}

at::Tensor centernet_focal_loss(const at::Tensor& logits, const at::Tensor& gt, double alpha,
                                double beta, std::optional<double> num_pos) {
  at::Tensor pred = at::sigmoid(f32(logits)).clamp(0.0001, 0.9999);
  at::Tensor target = f32(gt);
  at::Tensor pos = f32(target.ge(0.999999));
  at::Tensor neg = 1.0 - pos;

  at::Tensor pos_loss = at::log(pred) * at::pow(1 - pred, alpha) * pos;
  at::Tensor neg_loss =
      at::log(1 - pred) * at::pow(pred, alpha) * at::pow((1 - target).clamp_min(0.0), beta) * neg;

  at::Tensor n = num_pos.has_value() ? at::scalar_tensor(*num_pos, pred.options()) : pos.sum();
  return -(pos_loss.sum() + neg_loss.sum()) / n.clamp_min(1.0);
}

}  // namespace lintra
