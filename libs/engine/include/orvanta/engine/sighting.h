// What the engine accepts of a face sighting. Face, hand and eye values come from outside the
// engine (a detector, or a page through the services), so a box or an eye with a value that is
// not a finite number, or lies absurdly far outside the picture, is dropped before any effect
// turns it into pixels.
#pragma once

#include "orvanta/segmentation/face.h"

namespace orvanta::engine::sighting {

// Largest magnitude of a coordinate or size, in shares of the picture. A detection may reach a
// little past the picture's edges; 64 pictures away it is no detection, and every value below
// this bound stays far inside the range of a pixel index.
inline constexpr float kMaxShare = 64.0f;

bool usable(const segmentation::face::FaceBox& face);
bool usable(const segmentation::face::HandBox& hand);
bool usable(const segmentation::face::EyePair& pair);

// The usable faces, hands and eye pairs of `raw`, in their order, written over `out` (whose
// storage is reused from sighting to sighting).
void clean_into(const segmentation::face::Sighting& raw, segmentation::face::Sighting& out);

}  // namespace orvanta::engine::sighting
