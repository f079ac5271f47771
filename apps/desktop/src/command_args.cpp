/*
 * Takes named arguments out of an IPC call and turns failures into messages that name the key and
 * the command. The typed readers go through typed_arg, which finds the value with json_arg, tests
 * its JSON type and only then converts it. Errors travel back as strings, and answer_nothing
 * passes such an error, or an empty success, to the call's resolver.
 */
#include "command_args.h"

#include <variant>

#include <fmt/format.h>

namespace orvanta::desktop::commands {

using nlohmann::json;
using shell::Invoke;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The pointer leads into call.body, so it is good only while the call lives and its body stays
// unchanged.
std::expected<const json*, std::string> json_arg(const Invoke& call, std::string_view key) {
  if (std::holds_alternative<shell::Bytes>(call.body)) {
    return std::unexpected(invalid_args(
        key, call.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    call.command, key)));
  }
  const auto& body = std::get<json>(call.body);
  const auto it = body.is_object() ? body.find(key) : body.end();
  // An array or null body is reported as a missing key. A key that is present with the value null
  // is found here and left to the type test.
  if (!body.is_object() || it == body.end()) {
    return std::unexpected(invalid_args(
        key, call.command, fmt::format("command {} missing required key {}", call.command, key)));
  }
  return &*it;
}

namespace {

// The argument as a T when `fits` takes it, else the reader's words for what was found.
template <typename T, typename Fits>
std::expected<T, std::string> typed_arg(const Invoke& call, std::string_view key, Fits fits,
                                        std::string_view expected) {
  auto value = json_arg(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  // This test has to come before get, which throws on a value of the wrong type.
  if (!fits(**value)) {
    return std::unexpected(
        invalid_args(key, call.command, core::json::invalid_type(**value, expected)));
  }
  return (*value)->template get<T>();
}

}  // namespace

std::expected<std::string, std::string> text_arg(const Invoke& call, std::string_view key) {
  return typed_arg<std::string>(
      call, key, [](const json& v) { return v.is_string(); }, "a string");
}

std::expected<bool, std::string> bool_arg(const Invoke& call, std::string_view key) {
  return typed_arg<bool>(
      call, key, [](const json& v) { return v.is_boolean(); }, "a boolean");
}

// Whole numbers pass too: 3 is read as 3.0.
std::expected<double, std::string> number_arg(const Invoke& call, std::string_view key) {
  return typed_arg<double>(
      call, key, [](const json& v) { return v.is_number(); }, "f64");
}

const std::vector<core::json::RepeatedKey>& arg_repeats(const Invoke& call, std::string_view key) {
  // Static, so the reference returned for a key without repeats stays valid after the call.
  static const std::vector<core::json::RepeatedKey> kNone;
  const auto it = call.repeats.find(key);
  return it == call.repeats.end() ? kNone : it->second;
}

const core::json::NumberTexts& arg_numbers(const Invoke& call, std::string_view key) {
  static const core::json::NumberTexts kNone;
  const auto it = call.numbers.find(key);
  return it == call.numbers.end() ? kNone : it->second;
}

const shell::Bytes* raw_body(const Invoke& call) {
  return std::get_if<shell::Bytes>(&call.body);
}

std::string not_registered(std::string_view what) {
  return fmt::format("The {} is not registered.", what);
}

void answer_nothing(const Invoke& call, const std::expected<void, std::string>& done) {
  if (done) {
    // A command without a result still has to answer, and does so with JSON null.
    call.resolver.resolve(nullptr);
  } else {
    call.resolver.reject(done.error());
  }
}

}  // namespace orvanta::desktop::commands
