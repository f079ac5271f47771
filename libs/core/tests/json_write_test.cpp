#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "orvanta/core/json_write.h"

namespace orvanta::core::json {
namespace {

using Limits = std::numeric_limits<float>;

TEST(JsonF32, Table) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {0.5f, "0.5"},
      {0.3f, "0.3"},
      {-2.5f, "-2.5"},
      {1.0f / 3.0f, "0.33333334"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1280.0f, "1280.0"},
      {123456.789f, "123456.79"},
      {16777216.0f, "16777216.0"},
      {16777217.0f, "16777216.0"},  // not a float: rounds to 2^24 at compile time
      {16777218.0f, "16777218.0"},
      {0.00003f, "0.00003"},
      {1e-6f, "0.000001"},  // the smallest plain magnitude
      {1e-7f, "1.0e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e20f, "100000000000000000000.0"},
      {1e21f, "1.0e+21"},  // the first scientific magnitude
      {-4.5e22f, "-4.5e+22"},
      {Limits::max(), "3.4028235e+38"},
      {Limits::lowest(), "-3.4028235e+38"},
      {Limits::min(), "1.1754944e-38"},
      {Limits::denorm_min(), "1.0e-45"},
      {3.0e-44f, "3.0e-44"},  // subnormal
      {Limits::infinity(), "null"},
      {-Limits::infinity(), "null"},
      {Limits::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(f32_text(c.value), c.text);
  }
}

TEST(JsonF32, DoublesUseTheSameForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {30.0, "30.0"},
      {0.1, "0.1"},  // the double's own shortest digits, not the float's
      {1e39, "1.0e+39"},
      {1e-300, "1.0e-300"},
      {0.1f, "0.10000000149011612"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_f64(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

// Significant digits of a written number: the mantissa without sign, point and outer zeros.
std::size_t significant_digits(const std::string& text) {
  std::string digits;
  for (char ch : text) {
    if (ch == 'e') break;
    if (ch >= '0' && ch <= '9') digits += ch;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  return digits.find_last_not_of('0') - first + 1;
}

// Every finite float in the sample is written as a JSON float (always with a point) that reads
// back to the same bits, both directly and through a JSON reader, and one digit fewer would not.
TEST(JsonF32, RoundTripsShortestOnASample) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::uint32_t> bits;
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    // Every bit pattern is a candidate: small, subnormal and huge magnitudes all come up.
    const float value = std::bit_cast<float>(bits(rng));
    if (!std::isfinite(value)) continue;
    const std::string text = f32_text(value);
    SCOPED_TRACE(text);
    ASSERT_NE(text.find('.'), std::string::npos);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)),
              std::bit_cast<std::uint32_t>(value));
    const auto parsed = nlohmann::json::parse(text);
    ASSERT_TRUE(parsed.is_number_float());
    ASSERT_EQ(static_cast<float>(parsed.get<double>()), value);

    const std::size_t digits = significant_digits(text);
    if (digits > 1) {
      char shorter[64];
      std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits) - 2, value);
      ASSERT_NE(std::strtof(shorter, nullptr), value) << "shorter form " << shorter;
    }
    ++checked;
  }
  EXPECT_GT(checked, 190000);
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain/path name.png", R"("plain/path name.png")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string out;
    append_string(out, c.text);
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), c.text);
  }
}

// Bytes that are not UTF-8 become U+FFFD, one per broken sequence, so the text stays valid.
TEST(JsonString, ReplacesBrokenUtf8) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       "\"a" + fffd + "b\""},
      {"\xe2\x82", "\"" + fffd + "\""},                               // cut short at the end
      {"\xe2\x82x", "\"" + fffd + "x\""},                             // cut short before ASCII
      {"\xc0\xaf", "\"" + fffd + fffd + "\""},                        // overlong lead
      {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},             // a surrogate
      {"\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // beyond U+10FFFF
      {"\x80", "\"" + fffd + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string out;
    append_string(out, c.text);
    EXPECT_EQ(out, c.written);
    EXPECT_TRUE(nlohmann::json::accept(out));
  }
}

TEST(JsonWriter, PlacesCommasAcrossNesting) {
  std::string out = "prefix:";
  Writer w(out);
  w.begin_object();
  w.key("a").begin_array().f32(1.0f).begin_array().f32(2.0f).u32(3).end_array();
  w.begin_object().end_object().end_array();
  w.key("b").null().key("c").boolean(true).key("d\"").string("x");
  w.key("e").u32(4294967295u).key("f").begin_array().end_array();
  w.end_object();
  EXPECT_EQ(out,
            R"(prefix:{"a":[1.0,[2.0,3],{}],"b":null,"c":true,"d\"":"x","e":4294967295,"f":[]})");
}

}  // namespace
}  // namespace orvanta::core::json
