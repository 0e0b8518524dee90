// Equal-length sharding of an epoch's sample order over the ranks of a run.
#pragma once

#include <cstdint>
#include <vector>

namespace lintra {

// Positions into an order of length n that rank `rank` of `world_size` takes.
//
// world_size <= 1: every position 0..n-1. Otherwise the stride positions rank, rank + world_size,
// ... (a negative rank counts from the end and is clamped at 0, as a Python slice start), then,
// while the shard is shorter than ceil(n / world_size) and n > 0, the positions
// (rank + i * world_size) mod n for i = 0, 1, ... (modulo rounding towards minus infinity), so
// that every rank runs the same number of batches.
std::vector<int64_t> shard_positions(int64_t n, int64_t rank, int64_t world_size);

}  // namespace lintra
