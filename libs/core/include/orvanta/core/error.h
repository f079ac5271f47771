// The common error of the capture and virtual-device libraries.
#pragma once

#include <string>
#include <string_view>

namespace orvanta::core {

class OrvantaError {
 public:
  enum class Kind { Unsupported, Backend, InvalidInput };

  // `what` names what is missing; it is a fixed text that lives for the whole program.
  static OrvantaError unsupported(const char* what) { return {Kind::Unsupported, what}; }
  static OrvantaError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static OrvantaError invalid_input(std::string text) {
    return {Kind::InvalidInput, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The payload alone, without the printed prefix.
  const std::string& detail() const { return detail_; }
  // "not supported on this platform: {}", "device backend error: {}", "invalid input: {}".
  std::string to_string() const;

  bool operator==(const OrvantaError&) const = default;

 private:
  OrvantaError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace orvanta::core
