// Shapes in messages are written as Python prints a tuple: (), (3,), (2, 4, 64, 64).
#pragma once

#include <ATen/ATen.h>

#include <string>

namespace lintra {

std::string shape_text(at::IntArrayRef sizes);

}  // namespace lintra
