// Tensor arithmetic behind the prediction heads of ombrin_lintra.models.heads; the layers
// themselves are PyTorch's own modules, built by the binding.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

namespace lintra {

// Group count of the line heatmap head's group normalisations: 32, halved while above 1 and
// `channels` is not a multiple of it. For positive `channels`, the largest power of two not
// above 32 that divides it (128 -> 32, 48 -> 16, 20 -> 4, 7 -> 1).
int64_t line_heatmap_groups(int64_t channels);

// Mean feature of every instance: hs (B, Q, D), instance n owning queries n * p_max to
// n * p_max + p_max - 1 -> (B, Q / p_max, D), in the dtype of hs. The grouping is a view of hs,
// never a copy; all p_max queries count alike. Throws ValueError (core/errors.h) when hs does
// not have three axes or Q is not a multiple of p_max, and ZeroDivisionError for a p_max of 0
// (a guard for C++ callers; the Python module raises Python's own error before calling).
at::Tensor instance_mean(const at::Tensor& hs, int64_t p_max);

}  // namespace lintra
