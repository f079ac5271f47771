// A command call from a page as the dispatcher sees it: name, body, headers, calling window and
// the resolver through which exactly one reply goes back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/core/json_read.h"

namespace orvanta::shell {

using Bytes = std::vector<std::uint8_t>;

// A JSON object of named arguments, or the raw bytes the page sent.
using Body = std::variant<nlohmann::json, Bytes>;

// JSON text made by a writer of its own, sent as it stands: a parsed value would lose the key
// order and the float forms that the writer chose.
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};

// A JSON value, JSON text, or raw bytes (the page receives an array buffer).
using Reply = std::variant<nlohmann::json, Bytes, JsonText>;

// What a call finally answers: a reply, or one plain sentence that fails the page's call.
using Answer = std::expected<Reply, std::string>;

// Sends a call's answer exactly once. Copies share one answer: the first resolve or reject wins
// and later ones are ignored; when the last copy goes without an answer, the call is rejected
// with kDroppedReply so that no page waits forever.
class Resolver {
 public:
  static constexpr const char* kDroppedReply = "The command ended without a reply.";

  using Sink = std::function<void(Answer)>;
  explicit Resolver(Sink sink);

  void resolve(nlohmann::json value) const;
  void resolve_bytes(Bytes bytes) const;
  // Resolves with JSON text that the caller's writer made; it must be one valid JSON value.
  void resolve_text(std::string json_text) const;
  void reject(std::string sentence) const;
  // Resolves or rejects from an answer as it stands.
  void answer(Answer answer) const;
  // Whether some copy has answered already.
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  Body body = nlohmann::json::object();
  std::map<std::string, std::string> headers;
  std::string window;  // the calling window's label
  Resolver resolver;
  // The keys that the sent text repeated inside each argument's value, by argument name: the
  // parsed body kept only the last of each. Paths and depths start at the argument's value.
  std::map<std::string, std::vector<core::json::RepeatedKey>, std::less<>> repeats;
  // The texts of the floating-point numbers inside each argument's value, by argument name,
  // keyed from the argument's value on ("/framing/zoom").
  std::map<std::string, core::json::NumberTexts, std::less<>> numbers;

  // The header's value, or null when the call did not send it.
  const std::string* header(std::string_view name) const;
};

}  // namespace orvanta::shell
