/*
 * Picks the wording by comparing the counts; equal counts would read "not enough", so call it only
 * on a mismatch.
 */
#include "core/errors.h"

namespace lintra {

std::string unpack_message(int64_t expected, int64_t got) {
  if (got > expected) return "too many values to unpack (expected " + std::to_string(expected) + ")";
  return "not enough values to unpack (expected " + std::to_string(expected) + ", got " +
         std::to_string(got) + ")";
}

}  // namespace lintra
