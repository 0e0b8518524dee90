// Shapes as Python code sees them: in messages written as Python prints a tuple, (), (3,),
// (2, 4, 64, 64), and split into sizes as Python unpacks a tuple.
#pragma once

#include <ATen/ATen.h>

#include <string>

namespace lintra {

std::string shape_text(at::IntArrayRef sizes);

// Splitting a shape into `expected` sizes (M, P, _ = points.shape) fails as Python's
// unpacking does: ValueError with its message.
void expect_dims(at::IntArrayRef sizes, int64_t expected);

}  // namespace lintra
