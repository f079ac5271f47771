// The JSON reader's words for a value it found where it expected another kind, shared by every
// reader of records and command arguments: string "...", integer `5`, floating point `0.5`,
// boolean `true`, unit value, sequence, map.
#pragma once

#include <expected>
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

struct Parsed {
  nlohmann::json value;
  // Every repetition, in the order the text shows them.
  std::vector<RepeatedKey> repeats;
};

// One JSON document (white space around it allowed, nothing else); the error is the parser's.
std::expected<Parsed, std::string> parse_noting_repeats(std::string_view text);

}  // namespace orvanta::core::json
