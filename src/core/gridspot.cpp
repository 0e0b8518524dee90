#include "core/gridspot.h"

#include <ATen/core/grad_mode.h>

#include "core/errors.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace lintra {

namespace {

// 3x3 max pooling, stride 1, padded with -inf, of every (batch, category) plane by itself.
// ATen's CPU kernel vectorises over channels in channels-last layout, which pays once there
// are a vector's worth of planes: batch and categories are folded into channels for it.
// The maxima are exact, so both layouts give the same values. An empty grid is pooled as it
// came, so PyTorch's refusal names the caller's shape.
at::Tensor neighbourhood_max(const at::Tensor& heat) {
  const int64_t planes = heat.size(0) * heat.size(1);
  if (heat.is_cpu() && planes >= 8 && heat.size(2) > 0 && heat.size(3) > 0) {
    const at::Tensor folded = heat.reshape({1, planes, heat.size(2), heat.size(3)})
                                  .contiguous(at::MemoryFormat::ChannelsLast);
    return at::max_pool2d(folded, {3, 3}, {1, 1}, {1, 1}).view(heat.sizes());
  }
  return at::max_pool2d(heat, {3, 3}, {1, 1}, {1, 1});
}

}  // namespace

Decoded decode(const at::Tensor& center_logits, const at::Tensor& offsets,
               const at::Tensor& subpixel, int64_t num_instances, int64_t p_max,
               double neg_logit) {
  at::NoGradGuard no_grad;

  const at::Tensor logits = center_logits.to(at::kFloat);
  // A guard for C++ callers: the module has unpacked the shape (ValueError) before this.
  TORCH_CHECK(logits.dim() == 4, "center_logits must have 4 dimensions, got ", logits.dim());
  const int64_t B = logits.size(0), K = logits.size(1), Hc = logits.size(2), Wc = logits.size(3);
  const int64_t P = p_max;

  if (offsets.size(1) != 2 * P || subpixel.size(1) != 2) {
    throw ValueError("offsets must have " + std::to_string(2 * P) +
                                " channels and subpixel 2, got " +
                                std::to_string(offsets.size(1)) + " / " +
                                std::to_string(subpixel.size(1)));
  }

  // Peak test on float32 scores, not logits: scores that round to the same value tie.
  at::Tensor heat = logits.sigmoid();
  heat.mul_(heat.eq(neighbourhood_max(heat)));

  const int64_t cells = Hc * Wc;
  const int64_t n_eff = std::min(num_instances, K * cells);
  const at::Tensor idx = std::get<1>(heat.reshape({B, K * cells}).topk(n_eff, 1, true, true));

  const at::Tensor cls = idx.div(cells, "floor");
  const at::Tensor cell = idx.remainder(cells);
  const at::Tensor j = cell.div(Wc, "floor");
  const at::Tensor i = cell.remainder(Wc);

  const at::Tensor peak_logit = logits.reshape({B, K * cells}).gather(1, idx);
  at::Tensor pred_logits = at::full({B, num_instances, K}, neg_logit, logits.options());
  pred_logits.narrow(1, 0, n_eff).scatter_(2, cls.unsqueeze(2), peak_logit.unsqueeze(2));

  const at::Tensor off = offsets.to(at::kFloat)
                             .reshape({B, 2 * P, cells})
                             .gather(2, cell.unsqueeze(1).expand({B, 2 * P, n_eff}))
                             .permute({0, 2, 1})
                             .reshape({B, n_eff, P, 2});
  const at::Tensor sub = subpixel.to(at::kFloat)
                             .reshape({B, 2, cells})
                             .gather(2, cell.unsqueeze(1).expand({B, 2, n_eff}))
                             .permute({0, 2, 1});

  // A cell's coordinate is its corner; the subpixel fraction is not clamped, only the points.
  const at::Tensor cx = (i.to(at::kFloat) + sub.select(2, 0)).div_(static_cast<double>(Wc));
  const at::Tensor cy = (j.to(at::kFloat) + sub.select(2, 1)).div_(static_cast<double>(Hc));
  const at::Tensor pts = (at::stack({cx, cy}, 2).unsqueeze(2) + off).clamp_(0.0, 1.0);

  at::Tensor pred_points = at::zeros({B, num_instances, P, 2}, logits.options());
  pred_points.narrow(1, 0, n_eff).copy_(pts);
  return {pred_logits, pred_points};
}

}  // namespace lintra
