// The JSON reader's words for a value it found where it expected another kind, shared by every
// reader of records and command arguments: string "...", integer `5`, floating point `0.5`,
// boolean `true`, unit value, sequence, map.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvanta::core::json {

std::string describe_value(const nlohmann::json& value);
// "invalid type: {found}, expected {expected}".
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

}  // namespace orvanta::core::json
