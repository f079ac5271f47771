#include "orvanta/core/json_read.h"

#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace orvanta::core::json
