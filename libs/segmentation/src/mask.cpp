/*
 * Builds masks in which every pixel counts as person; the segmenter takes only the size from its
 * frame and never reads the pixels.
 */
#include "orvanta/segmentation/mask.h"

#include "orvanta/segmentation/segmenter.h"

namespace orvanta::segmentation {

Mask Mask::full(std::uint32_t width, std::uint32_t height) {
  Mask mask;
  mask.width = width;
  mask.height = height;
  mask.data.assign(static_cast<std::uint64_t>(width) * height, 255);
  return mask;
}

Mask FullForegroundSegmenter::segment(const core::VideoFrame& frame) {
  return Mask::full(frame.width, frame.height);
}

}  // namespace orvanta::segmentation
