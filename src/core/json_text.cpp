/*
 * Turns strings, doubles and integers into JSON text appended to a caller's string, and gathers
 * such text in a buffer for a sink. The append functions do the formatting; JsonStream's writers
 * run them on its own buffer, and flush hands that buffer over as one piece. Destroying a stream
 * does not flush it, so the caller must flush after the last token or lose the tail. Strings are
 * checked while they are written, so a ValueError leaves a partial token behind.
 */
#include "core/json_text.h"

#include "core/errors.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace lintra {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each ASCII byte: 0 = written as is, 'u' = \u00XX, otherwise the letter after the backslash.
constexpr std::array<char, 128> make_ascii_escapes() {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t[0x7f] = 'u';
  return t;
}
constexpr std::array<char, 128> kAsciiEscape = make_ascii_escapes();

// Writes one UTF-16 unit as four lowercase hex digits. Bits above the low 16 are dropped, so
// larger code points must be split into two units first.
void append_u_escape(std::string& out, uint32_t unit) {
  char e[6] = {'\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf],
               kHex[(unit >> 4) & 0xf], kHex[unit & 0xf]};
  out.append(e, 6);
}

[[noreturn]] void bad_text() {
  throw ValueError("text is not valid UTF-8");
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    // Runs of plain printable ASCII are copied in one piece.
    size_t j = i;
    while (j < n && s[j] < 0x80 && kAsciiEscape[s[j]] == 0) ++j;
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      const char e = kAsciiEscape[c];
      if (e == 'u') {
        append_u_escape(out, c);
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: decode one code point, refusing overlong forms.
    uint32_t cp;
    size_t len;
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms and 0xf5 upwards would pass
    // U+10FFFF, so both fall through to the error, as does a stray continuation byte.
    if (c >= 0xc2 && c <= 0xdf) {
      cp = c & 0x1f;
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      cp = c & 0x0f;
      len = 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      cp = c & 0x07;
      len = 4;
    } else {
      bad_text();
    }
    if (i + len > n) bad_text();
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xc0) != 0x80) bad_text();
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The lead byte alone cannot rule out every bad form: e0 80 80 decodes to 0, below the 0x800
    // that needs three bytes. Surrogates pass this test on purpose.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) bad_text();
    if (cp > 0xffff) {
      const uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xd800 | (v >> 10));
      append_u_escape(out, 0xdc00 | (v & 0x3ff));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "Infinity" : "-Infinity");
    return;
  }
  // Shortest round-trip digits from to_chars, laid out as float.__repr__ does.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
  // 1234.5 arrives as digits 12345 with exponent 3, so point is 4 and the last branch splits it
  // there. 0.00012 has exponent -4 and point -3, hence three zeros after "0.".
  if (exp10 >= -4 && exp10 < 16) {
    const int point = exp10 + 1;  // digits before the decimal point
    if (point <= 0) {
      out.append("0.");
      out.append(size_t(-point), '0');
      out.append(digits, size_t(nd));
    } else if (point >= nd) {
      out.append(digits, size_t(nd));
      out.append(size_t(point - nd), '0');
      out.append(".0");
    } else {
      out.append(digits, size_t(point));
      out.push_back('.');
      out.append(digits + point, size_t(nd - point));
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, size_t(nd - 1));
  }
  out.push_back('e');
  out.push_back(exp10 < 0 ? '-' : '+');
  const int mag = exp10 < 0 ? -exp10 : exp10;
  // The exponent has at least two digits: 1e-05, but 1e+100.
  if (mag < 10) out.push_back('0');
  out.append(std::to_string(mag));
}

void append_json_int(std::string& out, int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

double round_decimals(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  // glibc prints the exact binary value rounded to nearest, ties to even; strtod reads the
  // decimal back correctly rounded. The widest finite double needs 309 digits before the point.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", ndigits, value);
  // snprintf returns the length it needed, so a result that reaches the buffer size means the text
  // was cut short and must not be parsed.
  if (n < 0 || size_t(n) >= sizeof buf) throw ValueError("ndigits out of range");
  return std::strtod(buf, nullptr);
}

JsonStream::JsonStream(Sink sink, size_t chunk) : sink_(std::move(sink)), chunk_(chunk) {
  // The extra quarter leaves room for tokens that run past the threshold before maybe_flush is
  // called.
  buf_.reserve(chunk_ + chunk_ / 4);
}

void JsonStream::flush() {
  if (buf_.empty()) return;
  // Cleared first: a sink that throws must not see the same piece again.
  std::string piece;
  piece.swap(buf_);
  // The swap took the reserved storage away with the piece, so it is reserved again.
  buf_.reserve(chunk_ + chunk_ / 4);
  sink_(piece);
}

std::string json_string_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string json_double_text(double value) {
  std::string out;
  append_json_double(out, value);
  return out;
}

}  // namespace lintra
