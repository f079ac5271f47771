#include "orvanta/core/json_read.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "orvanta/core/json_write.h"

namespace orvanta::core::json {
namespace {
using Json = nlohmann::json;
}  // namespace

// The found value in the reader's usual words: string "…", integer `5`, floating point `0.5`,
// boolean `true`, unit value, sequence, map.
std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "unit value";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      std::string text = "floating point `";
      if (std::isnan(d)) {
        text += "NaN";
      } else if (std::isinf(d)) {
        text += d < 0 ? "-inf" : "inf";
      } else {
        append_f64(text, d);
      }
      return text + "`";
    }
    case Json::value_t::string: {
      std::string text = "string ";
      json::append_string(text, v.get_ref<const std::string&>());
      return text;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "unit value";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::expected<Parsed, std::string> parse_noting_repeats(std::string_view text) {
  // One frame per open object or array; an object frame knows its keys and the latest one.
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string current;
  };
  std::vector<Frame> open;
  std::vector<RepeatedKey> repeats;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.push_back(Frame{true, {}, {}});
        break;
      case Json::parse_event_t::array_start:
        open.push_back(Frame{});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && open.back().object && parsed.is_string()) {
          auto& frame = open.back();
          frame.current = parsed.get<std::string>();
          if (!frame.keys.insert(frame.current).second) {
            RepeatedKey repeat{{}, open.size() - 1, frame.current};
            for (std::size_t i = 0; i + 1 < open.size(); ++i) {
              if (open[i].object) repeat.path.push_back(open[i].current);
            }
            repeats.push_back(std::move(repeat));
          }
        }
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch);
    return Parsed{std::move(value), std::move(repeats)};
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace orvanta::core::json
