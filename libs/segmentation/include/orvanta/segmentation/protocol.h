// The person-mask bodies: the page's "OVI1" request (a JPEG behind a 16-byte header) and the
// service's "OVM1" reply (the 8-bit mask behind a 20-byte header), all numbers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/segmentation/mask.h"
#include "orvanta/segmentation/person.h"

namespace orvanta::segmentation::protocol {

inline constexpr std::size_t kRequestHeaderBytes = 16;
inline constexpr std::size_t kReplyHeaderBytes = 20;
// Largest request body accepted (8 MiB), header included.
inline constexpr std::size_t kMaxRequestBytes = 8 * 1024 * 1024;

// A decoded request header; `picture` views the JPEG inside the body it was decoded from, so
// the body must outlive it.
struct Request {
  std::uint32_t id = 0;
  std::uint32_t epoch = 0;
  person::Quality quality = person::Quality::Balanced;
  std::span<const std::uint8_t> picture;
};

// Checks the length, the magic and the quality word; the picture bytes are not examined.
person::Result<Request> decode(std::span<const std::uint8_t> body);

// The reply: magic, id, width, height, the time as a 32-bit float, then width x height mask
// bytes. A mask whose data is not exactly width x height bytes is written as a 0 x 0 mask with
// no bytes: the page refuses that shape, where padding or cutting would pass off invented
// pixels as a real mask.
std::vector<std::uint8_t> encode(std::uint32_t id, const Mask& mask, float milliseconds);

}  // namespace orvanta::segmentation::protocol
