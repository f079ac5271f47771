// The native person model's interface, its quality word and its error.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "orvanta/core/frame.h"
#include "orvanta/segmentation/mask.h"

namespace orvanta::segmentation::person {

enum class Quality : std::uint32_t { Balanced = 0, Accurate = 1 };

// "Balanced" or "Accurate".
std::string_view quality_name(Quality quality);

class Error {
 public:
  enum class Kind { Unsupported, InvalidImage, Vision };

  static Error unsupported() { return {Kind::Unsupported, {}}; }
  static Error invalid_image(std::string text) { return {Kind::InvalidImage, std::move(text)}; }
  static Error vision(std::string text) { return {Kind::Vision, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "Native person segmentation is unsupported on this platform", "Invalid image: {}",
  // "Vision failed: {}".
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <typename T>
using Result = std::expected<T, Error>;

class PersonSegmenter {
 public:
  virtual ~PersonSegmenter() = default;
  // Starts the model afresh, forgetting what it carried over from earlier pictures.
  virtual Result<void> reset() = 0;
  // An encoded picture (a JPEG) in, a mask out.
  virtual Result<Mask> segment(std::span<const std::uint8_t> bytes, Quality quality) = 0;
  virtual Result<Mask> segment_frame(const core::VideoFrame& frame, Quality quality) = 0;
};

}  // namespace orvanta::segmentation::person
