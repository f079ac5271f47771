// Taking a command's arguments from its call, with the dispatcher's fixed refusals: a missing
// key, a bytes payload where a JSON value was due, or the JSON reader's words for a value of the
// wrong form; and the managed values that a body injects.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/core/json_read.h"
#include "orvanta/shell/app.h"

namespace orvanta::desktop::commands {

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The JSON value under `key` of the call's body object.
std::expected<const nlohmann::json*, std::string> json_arg(const shell::Invoke& call,
                                                           std::string_view key);
std::expected<std::string, std::string> text_arg(const shell::Invoke& call, std::string_view key);
std::expected<bool, std::string> bool_arg(const shell::Invoke& call, std::string_view key);
// Any JSON number, as a 64-bit float.
std::expected<double, std::string> number_arg(const shell::Invoke& call, std::string_view key);

// The keys that the sent text repeated inside the argument's value (none for a value that came
// without its text).
const std::vector<core::json::RepeatedKey>& arg_repeats(const shell::Invoke& call,
                                                        std::string_view key);

// The texts of the floating-point numbers inside the argument's value (none for a value that
// came without its text).
const core::json::NumberTexts& arg_numbers(const shell::Invoke& call, std::string_view key);

// A record argument: `read(value, repeats)` answers the record or the reader's description.
template <typename Read>
auto record_arg(const shell::Invoke& call, std::string_view key, Read read)
    -> decltype(read(std::declval<const nlohmann::json&>(),
                     std::declval<const std::vector<core::json::RepeatedKey>&>())) {
  auto value = json_arg(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = read(**value, arg_repeats(call, key));
  if (!record) return std::unexpected(invalid_args(key, call.command, record.error()));
  return record;
}

// The raw body, or null when the page sent a JSON object.
const shell::Bytes* raw_body(const shell::Invoke& call);

// "The {what} is not registered.": a managed value that a body injects is missing.
std::string not_registered(std::string_view what);

// The managed value, or the call answered with why it is missing.
template <typename T>
std::shared_ptr<T> managed(const shell::App& app, const shell::Invoke& call,
                           std::string_view what) {
  auto value = app.state<T>();
  if (!value) call.resolver.reject(not_registered(what));
  return value;
}

// null on success, else the error text.
void answer_nothing(const shell::Invoke& call, const std::expected<void, std::string>& done);

}  // namespace orvanta::desktop::commands
