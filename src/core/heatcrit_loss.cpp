/*
 * Validates the dense prediction maps, gathers the real instances of a padded batch into flat
 * rows, and supplies loss terms with their weighted sum. The slot count that check_dense_maps
 * derives from the offset channels is the p that select_real_instances pads targets to. The bidx
 * found there also picks the batch entry in values_at_centres.
 */
#include "core/heatcrit_loss.h"

#include "core/errors.h"
#include "core/shape_text.h"

#include <stdexcept>

namespace lintra {

namespace {

using at::indexing::Slice;

}  // namespace

int64_t check_dense_maps(const at::Tensor& center, const at::Tensor& offsets,
                         const at::Tensor& subpixel, int64_t num_classes, int64_t p_max) {
  if (center.dim() != 4 || center.size(1) != num_classes) {
    throw ValueError("center_logits must be (B, " + std::to_string(num_classes) +
                                ", Hc, Wc), got " + shape_text(center.sizes()));
  }
  const int64_t b = center.size(0), hc = center.size(2), wc = center.size(3);
  // Python's offsets.shape[1] on a map with fewer axes.
  if (offsets.dim() < 2) throw IndexError("tuple index out of range");
  // Halving drops an odd channel: 41 channels give p = 20, want_off then asks for 40, and the
  // comparison rejects the map.
  const int64_t p = offsets.size(1) / 2;
  const std::vector<int64_t> want_off{b, 2 * p, hc, wc};
  if (offsets.sizes() != at::IntArrayRef(want_off) || p < p_max) {
    throw ValueError("offsets must be (B, 2 * P >= " + std::to_string(2 * p_max) +
                                ", " + std::to_string(hc) + ", " + std::to_string(wc) +
                                "), got " + shape_text(offsets.sizes()));
  }
  const std::vector<int64_t> want_sub{b, 2, hc, wc};
  if (subpixel.sizes() != at::IntArrayRef(want_sub)) {
    throw ValueError("subpixel must be (B, 2, " + std::to_string(hc) + ", " +
                                std::to_string(wc) + "), got " + shape_text(subpixel.sizes()));
  }
  return p;
}

RealInstances select_real_instances(const at::Tensor& mask, const at::Tensor& points,
                                    const at::Tensor& valid, const at::Tensor& labels,
                                    at::Device device, int64_t num_classes, int64_t p) {
  std::vector<at::Tensor> where = at::where(mask);
  if (where.size() != 2) {
    // bidx, gidx = mask.nonzero(as_tuple=True) on a mask that is not 2-D.
    throw ValueError(unpack_message(2, static_cast<int64_t>(where.size())));
  }
  RealInstances out;
  out.bidx = where[0];
  out.gidx = where[1];
  out.m = out.bidx.size(0);
  // The two index vectors are read in pairs, so row n of each result is slot gidx[n] of batch
  // entry bidx[n].
  const std::vector<at::indexing::TensorIndex> at_real{out.bidx, out.gidx};
  out.pts = points.to(device).index(at_real).to(at::kFloat);
  out.valid = valid.to(device).index(at_real).to(at::kBool);
  out.labels = labels.to(device).index(at_real).to(at::kLong);

  // Labels are 1-based and build_dense_targets subtracts 1: with K = 3, label 0 in batch entry 1
  // would land on row 2, the last category of entry 0. Testing m first spares an empty batch the
  // host reads.
  if (out.m > 0 && (out.labels.lt(1).any().item<bool>() ||
                    out.labels.gt(num_classes).any().item<bool>())) {
    throw ValueError(
        "targets['labels'] must be category ids in 1..K for real instances");
  }

  const int64_t pt = out.pts.size(1);
  // Short targets repeat their last slot, marked invalid so that masks ignore the copies; longer
  // ones keep their length.
  if (pt < p) {
    const int64_t pad = p - pt;
    if (out.m > 0) {
      at::Tensor last = out.pts.select(1, pt - 1).unsqueeze(1);
      out.pts = at::cat({out.pts, last.expand({out.m, pad, 2})}, 1);
    } else {
      out.pts = at::zeros({0, p, 2}, out.pts.options().dtype(at::kFloat));
    }
    out.valid = at::cat(
        {out.valid, at::zeros({out.m, pad}, at::TensorOptions().device(device).dtype(at::kBool))},
        1);
  }
  return out;
}

at::Tensor values_at_centres(const at::Tensor& map, const at::Tensor& bidx, const at::Tensor& ci,
                             const at::Tensor& cj) {
  // The slice separates the index tensors, so the instance axis comes first: (M, C), not (C, M).
  return map.index({bidx, Slice(), cj, ci});
}

at::Tensor orientation_free_offset_loss(const at::Tensor& l1_fwd, const at::Tensor& l1_rev,
                                        const at::Tensor& valid) {
  // The minimum is taken per element before summing: forward 3, 6 and reverse 5, 2 give 3 + 2 = 5.
  // The clamp avoids dividing by zero when nothing is valid.
  return at::minimum(l1_fwd, l1_rev).sum() / valid.sum().to(at::kFloat).clamp_min(1.0);
}

at::Tensor subpixel_loss(const at::Tensor& pred_sub, const at::Tensor& target_sub, int64_t m) {
  // Needs m above 0, since an empty sum over 0 is NaN.
  return (pred_sub - target_sub).abs().sum() / static_cast<double>(m);
}

// Multiplying keeps the map in the autograd graph with zero gradients, which a fresh zero tensor
// would not; an infinite or NaN entry still yields NaN.
at::Tensor attached_zero(const at::Tensor& map) { return map.sum() * 0.0; }

void check_finite(const std::vector<at::Tensor>& components,
                  const std::vector<std::string>& names) {
  std::vector<at::Tensor> detached;
  for (const auto& c : components) detached.push_back(c.detach());
  // Stacking lets the passing case cost a single host read; the flags are copied over only to name
  // the failures.
  at::Tensor finite = at::isfinite(at::stack(detached));
  if (finite.all().item<bool>()) return;
  finite = finite.cpu();
  std::string bad;
  for (size_t i = 0; i < names.size(); ++i) {
    if (finite[static_cast<int64_t>(i)].item<bool>()) continue;
    if (!bad.empty()) bad += ", ";
    bad += names[i];
  }
  throw ValueError("non-finite loss component(s): " + bad);
}

at::Tensor weighted_total(const std::vector<at::Tensor>& components,
                          const std::vector<double>& weights, at::Device device) {
  at::Tensor total = at::zeros({}, at::TensorOptions().device(device).dtype(at::kFloat));
  for (size_t i = 0; i < components.size(); ++i) total = total + weights[i] * components[i];
  return total;
}

}  // namespace lintra
