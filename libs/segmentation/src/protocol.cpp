/*
 * Reads the request header and writes the reply for person masks. decode refuses a bad length,
 * magic or quality word before it builds a Request, whose picture stays a view into the body.
 * encode writes its fields strictly in order, since the layout is nothing but the order of the
 * appends.
 */
#include "orvanta/segmentation/protocol.h"

#include <algorithm>
#include <array>
#include <bit>

namespace orvanta::segmentation::protocol {
namespace {

constexpr std::array<std::uint8_t, 4> kRequestMagic = {'O', 'V', 'I', '1'};
constexpr std::array<std::uint8_t, 4> kReplyMagic = {'O', 'V', 'M', '1'};

// Byte by byte, so the order is the same on any host.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Does no bounds check: decode calls it only once the body is known to be longer than the
  // header.
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace

person::Result<Request> decode(std::span<const std::uint8_t> body) {
  // At least one picture byte behind the header.
  if (body.size() <= kRequestHeaderBytes || body.size() > kMaxRequestBytes ||
      !std::equal(kRequestMagic.begin(), kRequestMagic.end(), body.begin())) {
    return std::unexpected(person::Error::invalid_image("invalid OVI1 frame"));
  }
  // The words behind the magic are id at 4, quality at 8 and epoch at 12.
  const std::uint32_t quality = read_u32(body, 8);
  if (quality > static_cast<std::uint32_t>(person::Quality::Accurate)) {
    return std::unexpected(person::Error::invalid_image("unknown quality"));
  }
  return Request{
      .id = read_u32(body, 4),
      .epoch = read_u32(body, 12),
      .quality = static_cast<person::Quality>(quality),
      .picture = body.subspan(kRequestHeaderBytes),
  };
}

std::vector<std::uint8_t> encode(std::uint32_t id, const Mask& mask, float milliseconds) {
  // A 4 x 2 mask holding 7 bytes is not whole, so its reply is the 20 header bytes with both sizes
  // 0.
  const bool whole = mask.data.size() == std::uint64_t{mask.width} * mask.height;
  const std::uint32_t width = whole ? mask.width : 0;
  const std::uint32_t height = whole ? mask.height : 0;
  const std::size_t pixels = whole ? mask.data.size() : 0;

  std::vector<std::uint8_t> out;
  out.reserve(kReplyHeaderBytes + pixels);
  out.insert(out.end(), kReplyMagic.begin(), kReplyMagic.end());
  append_u32(out, id);
  append_u32(out, width);
  append_u32(out, height);
  // Sends the float's bits, not a rounded number: 1.0 is 0x3F800000 and goes out as 00 00 80 3F.
  append_u32(out, std::bit_cast<std::uint32_t>(milliseconds));
  out.insert(out.end(), mask.data.begin(), mask.data.begin() + static_cast<std::ptrdiff_t>(pixels));
  return out;
}

}  // namespace orvanta::segmentation::protocol
