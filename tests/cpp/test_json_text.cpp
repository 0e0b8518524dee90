/*
 * Pins the JSON text writer to Python's output, character for character. Doubles, strings and
 * integers are first checked as separate conversions, and rounding is checked on exact binary
 * values. The stream test then chains these writers into one buffer that is handed to a sink in
 * pieces, where joining the pieces must give the whole document.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace {

struct DoubleCase {
  double value;
  const char* text;
};

// Texts as Python's repr(float) / json.dumps write them.
TEST(JsonText, DoublesAsPythonRepr) {
  const double inf = std::numeric_limits<double>::infinity();
  // Plain notation covers magnitudes from 1e-4 up to but not including 1e16; beyond that an
  // exponent of at least two digits is used. Digits are the fewest that read back to the same
  // double, so 0.1f widened to double needs 17 of them.
  const std::vector<DoubleCase> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1e-4, "0.0001"},
      {1.5e-4, "0.00015"},
      {1e-5, "1e-05"},
      {1.2345e-7, "1.2345e-07"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {500000.5, "500000.5"},
      {std::nan(""), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lintra::json_double_text(c.value), c.text) << c.text;
  }
}

TEST(JsonText, StringEscapes) {
  EXPECT_EQ(lintra::json_string_text(""), "\"\"");
  EXPECT_EQ(lintra::json_string_text("a \"q\" \\ /"), "\"a \\\"q\\\" \\\\ /\"");
  EXPECT_EQ(lintra::json_string_text("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\"");
  // The explicit length 4 is needed because the text starts with a NUL, which would end a C string
  // at once.
  EXPECT_EQ(lintra::json_string_text(std::string("\x00\x01\x1f\x7f", 4)),
            "\"\\u0000\\u0001\\u001f\\u007f\"");
  EXPECT_EQ(lintra::json_string_text("\xc3\xbc"), "\"\\u00fc\"");          // u-umlaut
  EXPECT_EQ(lintra::json_string_text("\xe2\x82\xac"), "\"\\u20ac\"");      // euro sign
  EXPECT_EQ(lintra::json_string_text("\xef\xbf\xbf"), "\"\\uffff\"");
  // Code points above U+FFFF become a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose top ten
  // bits give d83d and low ten bits de00.
  EXPECT_EQ(lintra::json_string_text("\xf0\x9f\x98\x80"), "\"\\ud83d\\ude00\"");  // U+1F600
  EXPECT_EQ(lintra::json_string_text("\xf4\x8f\xbf\xbf"), "\"\\udbff\\udfff\"");  // U+10FFFF
  // Lone surrogates in their 'surrogatepass' form, each its own escape.
  EXPECT_EQ(lintra::json_string_text("\xed\xa0\x80x\xed\xbf\xbf"), "\"\\ud800x\\udfff\"");
}

TEST(JsonText, MalformedTextIsRefused) {
  // In order: a stray continuation byte, a cut-off sequence, overlong forms of two, three and four
  // bytes, a value above U+10FFFF, a five-byte form, and a wrong second byte.
  for (const char* bad : {"\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\x80",
                          "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xe2\x28\xa1"}) {
    EXPECT_THROW(lintra::json_string_text(bad), std::invalid_argument) << bad;
  }
}

TEST(JsonText, Integers) {
  std::string out;
  lintra::append_json_int(out, 0);
  out += ' ';
  lintra::append_json_int(out, -42);
  out += ' ';
  // The minimum has no positive counterpart in int64_t, so negating it before printing would
  // overflow.
  lintra::append_json_int(out, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out, "0 -42 -9223372036854775808");
}

// Python's round(x, n): exact binary value, ties to even.
TEST(JsonText, RoundDecimalsAsPython) {
  EXPECT_EQ(lintra::round_decimals(0.123456789, 5), 0.12346);
  EXPECT_EQ(lintra::round_decimals(2.675, 2), 2.67);  // exact value lies below the tie
  EXPECT_EQ(lintra::round_decimals(0.125, 2), 0.12);  // exact tie goes to even
  // 0.375 is also an exact tie, and here the even neighbour is the upper one, 0.38.
  EXPECT_EQ(lintra::round_decimals(0.375, 2), 0.38);
  EXPECT_EQ(lintra::round_decimals(5e-06, 5), 1e-05);
  // A negative value that rounds to zero keeps its sign, giving -0.0.
  EXPECT_TRUE(std::signbit(lintra::round_decimals(-1e-7, 5)));
  // Scaling by 10^5 would overflow here, yet the value must come back unchanged.
  EXPECT_EQ(lintra::round_decimals(1.7976931348623157e308, 5), 1.7976931348623157e308);
  EXPECT_TRUE(std::isnan(lintra::round_decimals(std::nan(""), 5)));
  EXPECT_EQ(lintra::round_decimals(-std::numeric_limits<double>::infinity(), 5),
            -std::numeric_limits<double>::infinity());
}

TEST(JsonText, StreamHandsPiecesToSinkInOrder) {
  std::vector<std::string> pieces;
  // The sink copies each view into its own string, so the pieces do not depend on the stream's
  // buffer afterwards.
  lintra::JsonStream s([&](std::string_view p) { pieces.emplace_back(p); }, 8);
  s.raw("[").integer(1).sep().number(2.0).sep();
  // The buffer holds nine characters, "[1, 2.0, ", which reaches the piece size of 8 and is handed
  // over.
  s.maybe_flush();
  s.string("x").raw("]");
  s.maybe_flush();  // below the piece size: kept
  EXPECT_EQ(pieces.size(), 1u);
  s.flush();
  s.flush();  // nothing left: no empty piece
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0] + pieces[1], "[1, 2.0, \"x\"]");
}

}  // namespace
