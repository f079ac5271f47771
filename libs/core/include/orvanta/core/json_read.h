// The JSON reader's words for a value it found where it expected another kind, shared by every
// reader of records and command arguments: string "...", integer `5`, floating point `0.5`,
// boolean `true`, unit value, sequence, map.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvanta::core::json {

std::string describe_value(const nlohmann::json& value);
// "invalid type: {found}, expected {expected}".
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
// "duplicate field `{key}`".
std::string duplicate_field(std::string_view key);

// A key that an object of the text repeats: a parsed value keeps only the last of them, so the
// parser's own view is the one place where a repetition can still be seen.
struct RepeatedKey {
  // The keys leading from the top value to the object that repeats `key` (array levels add
  // nothing).
  std::vector<std::string> path;
  // How many objects and arrays hold the repeating object (0: it is the top value).
  std::size_t depth = 0;
  std::string key;
  bool operator==(const RepeatedKey&) const = default;
};

// The text of each floating-point number of a document by the JSON pointer of its place
// ("/framing/zoom", array elements by index): the parsed value holds the nearest double, and a
// reader that wants a 32-bit float rounds the text once instead of rounding that double again.
// A key that the text repeats keeps the numbers of its last value only, as the parsed value does.
using NumberTexts = std::map<std::string, std::string, std::less<>>;

// The texts under one place, keyed from that place on ("/args/settings" turns
// "/args/settings/framing/zoom" into "/framing/zoom").
NumberTexts numbers_under(const NumberTexts& numbers, std::string_view pointer);
// A key as one step of a JSON pointer: "/" then the key with "~" as "~0" and "/" as "~1".
std::string pointer_step(std::string_view key);

// The deepest nesting of objects and arrays a document may have: values this deep are copied
// and written by recursion, so a deeper text is refused before it is built.
inline constexpr std::size_t kMaxDepth = 128;

struct Parsed {
  nlohmann::json value;
  // Every repetition, in the order the text shows them.
  std::vector<RepeatedKey> repeats;
  NumberTexts numbers;
};

// One JSON document (white space around it allowed, nothing else); the error is the parser's,
// or "nesting deeper than 128 levels", or, for a text whose repetitions and number texts would
// take more than twice its own size to keep, "too many repeated keys".
std::expected<Parsed, std::string> parse_noting_repeats(std::string_view text);

}  // namespace orvanta::core::json
