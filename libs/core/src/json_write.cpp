// Float and string output for the compact JSON writers.
#include "orvanta/core/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace orvanta::core::json {
namespace {

// Plain notation for decimal exponents in [-6, 21): the range in which a page's own number
// printing also stays plain, so the text reads the way the page would show it.
constexpr int kPlainMinExponent = -6;
constexpr int kPlainEndExponent = 21;

// Lays out the shortest scientific digits of a finite value ("-1.25e+02") in the house form.
template <class F>
void append_finite(std::string& out, F value) {
  char buf[40];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) {  // cannot happen with this buffer; keep the output valid regardless
    out += "null";
    return;
  }
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // Mantissa digits without the point, then the exponent.
  char digits[24];
  int count = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  if (p + 1 < end) std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, exponent);

  if (exponent >= kPlainMinExponent && exponent < kPlainEndExponent) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point >= count) {
      out.append(digits, count);
      out.append(point - count, '0');
      out += ".0";
    } else if (point > 0) {
      out.append(digits, point);
      out += '.';
      out.append(digits + point, count - point);
    } else {
      out += "0.";
      out.append(-point, '0');
      out.append(digits, count);
    }
    return;
  }
  out += digits[0];
  out += '.';
  if (count > 1) {
    out.append(digits + 1, count - 1);
  } else {
    out += '0';
  }
  out += exponent < 0 ? "e-" : "e+";
  char exp_buf[8];
  const auto exp_end = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, std::abs(exponent)).ptr;
  out.append(exp_buf, exp_end);
}

template <class F>
void append_float(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_finite(out, value);
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// Length of the valid UTF-8 sequence that starts at `s[i]` (a byte >= 0x80), or the negated length
// of its longest invalid prefix (at least 1) that one U+FFFD replaces.
int utf8_sequence(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  int length = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) lo = 0xa0;  // overlong
    if (lead == 0xed) hi = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) lo = 0x90;  // overlong
    if (lead == 0xf4) hi = 0x8f;  // beyond U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    if (i + k >= s.size()) return -k;
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xbf)) return -k;
  }
  return length;
}

}  // namespace

void append_f32(std::string& out, float value) {
  append_float(out, value);
}

void append_f64(std::string& out, double value) {
  append_float(out, value);
}

std::string f32_text(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const int length = utf8_sequence(text, i);
      if (length > 0) {
        i += length;
        continue;
      }
      out.append(text, run, i - run);
      out += "\xef\xbf\xbd";
      i += -length;
    } else {
      out.append(text, run, i - run);
      append_escape(out, c);
      ++i;
    }
    run = i;
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

Writer& Writer::open(char bracket) {
  separate();
  out_ += bracket;
  needs_comma_ = false;
  return *this;
}

Writer& Writer::close(char bracket) {
  out_ += bracket;
  needs_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_ += ':';
  needs_comma_ = false;
  return *this;
}

Writer& Writer::f32(float value) {
  separate();
  append_f32(out_, value);
  needs_comma_ = true;
  return *this;
}

Writer& Writer::u32(std::uint32_t value) {
  separate();
  char buf[12];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  needs_comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needs_comma_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
  needs_comma_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  needs_comma_ = true;
  return *this;
}

}  // namespace orvanta::core::json
