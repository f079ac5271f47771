// The engine's own mask source, and the one it installs: everything is person.
#pragma once

#include <string_view>

#include "orvanta/core/frame.h"
#include "orvanta/segmentation/mask.h"

namespace orvanta::segmentation {

class Segmenter {
 public:
  virtual ~Segmenter() = default;
  virtual Mask segment(const core::VideoFrame& frame) = 0;
  virtual std::string_view name() const = 0;
};

// Marks every pixel as person, so background effects leave the picture unchanged.
class FullForegroundSegmenter final : public Segmenter {
 public:
  Mask segment(const core::VideoFrame& frame) override;
  std::string_view name() const override { return "full-foreground"; }
};

}  // namespace orvanta::segmentation
