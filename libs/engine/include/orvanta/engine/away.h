// The away scene ("Be right back"): a frozen, blurred and darkened still of the last output
// picture with the away card drawn over it, shown instead of the live camera.
#pragma once

#include <optional>

#include "orvanta/core/frame.h"

namespace orvanta::engine::away {

// Share of the frame height used as the still's box-blur radius.
inline constexpr double kBlurShare = 0.035;
// Share of its brightness the still keeps.
inline constexpr float kColourFactor = 0.55f;

// The still made from one rendered output frame: two box blurs of radius 3.5% of its height,
// then every colour byte darkened to 55%; alpha unchanged. A packed frame with the blurred
// frame's size and timestamp.
core::VideoFrame freeze(const core::VideoFrame& frame);

// A copy of the still with a premultiplied card drawn over it; a card of another size than the
// still is not drawn.
core::VideoFrame compose(const core::VideoFrame& still,
                         const std::optional<core::VideoFrame>& card);

}  // namespace orvanta::engine::away
