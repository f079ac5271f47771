// Compact JSON output for records whose key order and float form are fixed: a 32-bit float is
// written as the shortest decimal text that reads back to the same float, always with a decimal
// point, and a non-finite value as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::core::json {

// The shortest digits that read back to the same value. Plain notation for magnitudes from 1e-6
// up to (not including) 1e21, with ".0" when the value is whole ("1.0", "0.1", "1280.0");
// otherwise scientific with a fraction part and a signed exponent ("1.0e-7", "3.4028235e+38").
// Negative zero keeps its sign ("-0.0"). Not finite: "null".
void append_f32(std::string& out, float value);
// The same form for a 64-bit value (shortest digits for a double).
void append_f64(std::string& out, double value);
std::string f32_text(float value);

// The text quoted and escaped: '"', '\\' and control characters are escaped; bytes that are not
// valid UTF-8 become U+FFFD so the output is always valid JSON text.
void append_string(std::string& out, std::string_view text);

// Appends one value, key or bracket at a time and places the commas; no white space.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }

  // A key of the open object; `name` is written escaped.
  Writer& key(std::string_view name);

  Writer& f32(float value);
  Writer& u32(std::uint32_t value);
  Writer& boolean(bool value);
  Writer& string(std::string_view text);
  Writer& null();

 private:
  void separate() {
    if (needs_comma_) out_ += ',';
  }
  Writer& open(char bracket);
  Writer& close(char bracket);

  std::string& out_;
  bool needs_comma_ = false;  // a value was just completed at the current level
};

}  // namespace orvanta::core::json
