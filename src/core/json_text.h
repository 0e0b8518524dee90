// JSON text exactly as Python's json.dump writes it with default options: ASCII only
// (ensure_ascii), ", " and ": " separators, floats as float.__repr__, NaN and the
// infinities as bare words. Text is produced into a buffer and handed to a sink in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lintra {

// Appends `text` as a quoted JSON string. `text` is UTF-8 in which a surrogate code point
// (U+D800..U+DFFF) may stand alone as its 3-byte form, as Python's 'surrogatepass' encodes
// it; each such unit is written as its own \udxxx escape, as json.dumps does. Throws
// ValueError (core/errors.h) for bytes that are not of this form.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` as float.__repr__ writes it (shortest round-trip digits, positional for
// decimal exponents -4..15, otherwise d.ddde+XX), or NaN / Infinity / -Infinity.
void append_json_double(std::string& out, double value);

void append_json_int(std::string& out, int64_t value);

// Python's round(value, ndigits) for a float: the exact binary value rounded to ndigits
// decimals, ties to even, read back as the nearest double. NaN and infinities unchanged.
double round_decimals(double value, int ndigits);

// Buffered JSON text that goes to `sink` in pieces of roughly `chunk` bytes. Tokens are
// written as they come; the caller places separators (see sep() and key()).
class JsonStream {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit JsonStream(Sink sink, size_t chunk = size_t(1) << 18);

  JsonStream& raw(std::string_view text) {
    buf_.append(text);
    return *this;
  }
  JsonStream& string(std::string_view text) {
    append_json_string(buf_, text);
    return *this;
  }
  JsonStream& number(double value) {
    append_json_double(buf_, value);
    return *this;
  }
  JsonStream& integer(int64_t value) {
    append_json_int(buf_, value);
    return *this;
  }
  JsonStream& null() { return raw("null"); }
  JsonStream& boolean(bool value) { return raw(value ? "true" : "false"); }
  // The separator between two elements or members.
  JsonStream& sep() { return raw(", "); }
  // A member name followed by ": ".
  JsonStream& key(std::string_view name) {
    string(name);
    return raw(": ");
  }

  // Hands the buffer to the sink once it holds a full piece.
  void maybe_flush() {
    if (buf_.size() >= chunk_) flush();
  }
  // Hands everything buffered to the sink.
  void flush();

 private:
  Sink sink_;
  size_t chunk_;
  std::string buf_;
};

// Collects the whole text in a string: for tests and small values.
std::string json_string_text(std::string_view text);
std::string json_double_text(double value);

}  // namespace lintra
