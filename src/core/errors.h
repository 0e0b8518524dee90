// The exceptions the core raises where the Python API raises, one per Python exception type.
// The extension modules translate them in one place (pysupport::translate_core_errors) into
// that Python type with the same text; C++ callers may catch them as the std types they
// derive from.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lintra {

class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class IndexError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class ZeroDivisionError : public std::domain_error {
 public:
  using std::domain_error::domain_error;
};

// The message of Python's failed unpacking of `got` values into `expected` names:
// "not enough values to unpack (expected 2, got 1)", or with `got` above `expected`
// "too many values to unpack (expected 2)".
std::string unpack_message(int64_t expected, int64_t got);

}  // namespace lintra
