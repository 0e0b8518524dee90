#include "core/heads.h"

#include "core/errors.h"
#include "core/shape_text.h"

#include <stdexcept>
#include <string>

namespace lintra {

int64_t line_heatmap_groups(int64_t channels) {
  int64_t groups = 32;
  while (groups > 1 && channels % groups != 0) groups /= 2;
  return groups;
}

at::Tensor instance_mean(const at::Tensor& hs, int64_t p_max) {
  if (hs.dim() != 3) {
    throw ValueError("hs must have 3 axes (B, Q, D), got shape " +
                                shape_text(hs.sizes()));
  }
  // A guard for C++ callers: the module raises Python's own ZeroDivisionError before this.
  if (p_max == 0) throw ZeroDivisionError("integer modulo by zero");
  const int64_t b = hs.size(0), q = hs.size(1), d = hs.size(2);
  // C++ and Python remainders differ in sign only, never in being zero.
  if (q % p_max != 0) {
    throw ValueError(std::to_string(q) + " point queries is not a multiple of p_max=" +
                                std::to_string(p_max));
  }
  // Splitting one axis is always expressible as a view, whatever the strides of hs.
  return hs.view({b, q / p_max, p_max, d}).mean(2);
}

}  // namespace lintra
