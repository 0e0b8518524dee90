#include "core/shape_text.h"

#include <sstream>

namespace lintra {

std::string shape_text(at::IntArrayRef sizes) {
  std::ostringstream out;
  out << '(';
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) out << ", ";
    out << sizes[i];
  }
  if (sizes.size() == 1) out << ',';
  out << ')';
  return out.str();
}

}  // namespace lintra
