// Pictures made into BGRA frames for the engine: the replacement background from a file or from
// the page's bytes, and the away card. Each failure comes back as one sentence for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "orvanta/core/frame.h"
#include "orvanta/picture/decode.h"

namespace orvanta::desktop::image_load {

using FrameResult = std::expected<core::VideoFrame, std::string>;

// The most bytes a picture may have, from a file or from the page: 16 MiB.
inline constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
// Backgrounds are shrunk to fit this box at load time, so that the engine's one scaling to the
// output size starts from a bounded picture.
inline constexpr picture::Size kBackgroundBox{1920, 1080};
// The away card is drawn by the page for the 1280 x 720 output; twice that on each side (a
// drawing at a Retina scale) is the most it may have: 2560 x 1440 = 3,686,400 pixels, refused
// from the PNG header before any pixel memory is taken. No side may pass the frame's largest.
inline constexpr std::uint64_t kMaxCardPixels = std::uint64_t{2560} * 1440;

// The picture of the file at `path` (white space around it ignored; a regular file of at most
// 16 MiB), in its EXIF orientation, shrunk into 1920 x 1080.
FrameResult load_background(std::string_view path);

// The picture of the page's bytes (as stored, no orientation), shrunk into 1920 x 1080.
FrameResult decode_background(std::span<const std::uint8_t> bytes);

// The away card: premultiplied colours with the picture's own alpha, at its own size.
FrameResult decode_overlay(std::span<const std::uint8_t> bytes);

// A packed frame (stride width x 4, timestamp 0) of the picture's colours premultiplied by
// their alpha in integers (c x a / 255, the remainder dropped), alpha 255.
core::VideoFrame to_frame(const picture::Picture& picture);

// The reason part of the sentences: for a picture that could not be decoded, and for a file
// that could not be opened or read.
std::string decode_reason(const picture::DecodeError& error);
std::string io_reason(std::error_code error);

}  // namespace orvanta::desktop::image_load
