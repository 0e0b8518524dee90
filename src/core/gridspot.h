// Peak decoding of the baseline detector's dense maps into fixed instance slots.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

namespace lintra {

struct Decoded {
  at::Tensor pred_logits;  // (B, N, K) float32
  at::Tensor pred_points;  // (B, N, P, 2) float32
};

// center_logits (B, K, Hc, Wc), offsets (B, 2 * p_max, Hc, Wc), subpixel (B, 2, Hc, Wc), any
// floating type. A cell scores sigmoid(logit) where it equals the maximum of its 3x3
// neighbourhood (ties are peaks), 0 elsewhere; the n_eff = min(N, K * Hc * Wc) best cells over
// all categories fill the first slots: the raw logit in the cell's category column, neg_logit in
// the others, and every vertex at ((i + sub_x) / Wc + off_x, (j + sub_y) / Hc + off_y) clamped
// to [0, 1]. Slots from n_eff on hold neg_logit and 0.0. Whole-tensor work only: nothing is
// read back to the host and no autograd record is kept.
// Throws ValueError (core/errors.h) when the channel counts of offsets or subpixel are wrong.
Decoded decode(const at::Tensor& center_logits, const at::Tensor& offsets,
               const at::Tensor& subpixel, int64_t num_instances, int64_t p_max,
               double neg_logit);

}  // namespace lintra
