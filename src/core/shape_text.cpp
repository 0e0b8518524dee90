/*
 * Formats tensor sizes as a Python tuple and checks how many there are.
 */
#include "core/shape_text.h"

#include "core/errors.h"

#include <sstream>

namespace lintra {

std::string shape_text(at::IntArrayRef sizes) {
  std::ostringstream out;
  out << '(';
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) out << ", ";
    out << sizes[i];
  }
  // Without this comma a single size would read as a bracketed number, not a tuple.
  if (sizes.size() == 1) out << ',';
  out << ')';
  return out.str();
}

void expect_dims(at::IntArrayRef sizes, int64_t expected) {
  const auto got = static_cast<int64_t>(sizes.size());
  if (got != expected) throw ValueError(unpack_message(expected, got));
}

}  // namespace lintra
