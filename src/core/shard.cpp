#include "core/shard.h"

#include <cstddef>

namespace lintra {

namespace {

// Remainder with the sign of the divisor (d > 0), as Python's % gives it.
int64_t floor_mod(int64_t a, int64_t d) {
  const int64_t r = a % d;
  return r < 0 ? r + d : r;
}

}  // namespace

std::vector<int64_t> shard_positions(int64_t n, int64_t rank, int64_t world_size) {
  std::vector<int64_t> positions;
  if (n < 0) n = 0;
  if (world_size <= 1) {
    positions.reserve(static_cast<size_t>(n));
    for (int64_t p = 0; p < n; ++p) positions.push_back(p);
    return positions;
  }

  const int64_t target = n / world_size + (n % world_size != 0 ? 1 : 0);
  positions.reserve(static_cast<size_t>(target));

  int64_t start = rank;
  if (start < 0) start = start + n < 0 ? 0 : start + n;
  // Counting p upwards from start cannot overflow: it stops at the first value >= n.
  for (int64_t p = start; p < n; p += world_size) {
    positions.push_back(p);
    if (n - p <= world_size) break;
  }

  if (n == 0) return positions;
  // (rank + i * world_size) mod n, stepped without forming the product.
  int64_t p = floor_mod(rank, n);
  const int64_t step = world_size % n;
  while (static_cast<int64_t>(positions.size()) < target) {
    positions.push_back(p);
    p = (p + step) % n;
  }
  return positions;
}

}  // namespace lintra
