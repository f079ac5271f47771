/*
 * Checks the binary messages exchanged with the page: requests are built byte by byte and passed
 * to decode, and replies from encode are compared with literal bytes or read back field by field.
 * Integers are little-endian in both directions, with a 16-byte header before the picture in a
 * request and a 20-byte header before the mask in a reply. The helpers here do their own byte
 * packing, so a mistake in the protocol code cannot cancel itself out in a round trip.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/segmentation/protocol.h"

namespace orvanta::segmentation::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shifting instead of copying memory makes the order independent of the host: 0x0A0B0C0D is stored
// as 0D 0C 0B 0A.
void put_u32(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 24));
}

// Each byte is widened to 32 bits unsigned before its shift, since a plain byte promotes to int
// and a value of 128 or more shifted by 24 would reach the sign bit. There is no bounds check: the
// caller must make sure that four bytes exist at the offset.
std::uint32_t get_u32(const Bytes& in, std::size_t offset) {
  return std::uint32_t{in[offset]} | std::uint32_t{in[offset + 1]} << 8 |
         std::uint32_t{in[offset + 2]} << 16 | std::uint32_t{in[offset + 3]} << 24;
}

// A request as the page writes it: header, then `picture_bytes` bytes counting up from 1.
Bytes request(std::size_t picture_bytes, std::uint32_t quality = 0, std::uint32_t id = 9,
              std::uint32_t epoch = 0, std::string magic = "OVI1") {
  // The fields are written as magic, id, quality, epoch, which is not the order of the parameters:
  // quality comes first there because most callers vary only that.
  Bytes body(magic.begin(), magic.end());
  put_u32(body, id);
  put_u32(body, quality);
  put_u32(body, epoch);
  // The cast wraps after 255, so large pictures repeat the byte pattern.
  for (std::size_t i = 0; i < picture_bytes; ++i) body.push_back(static_cast<std::uint8_t>(i + 1));
  return body;
}

// Gives back "accepted" for a body that decodes, so a wrongly accepted body shows up as a text
// mismatch under the case's name.
std::string refusal(const Bytes& body) {
  const auto decoded = decode(body);
  if (decoded) return "accepted";
  EXPECT_EQ(decoded.error().kind(), person::Error::Kind::InvalidImage);
  return decoded.error().to_string();
}

TEST(ProtocolDecode, RefusesBadBodies) {
  Bytes short_header = request(1);
  short_header.resize(15);
  // The size limit covers header and picture together: a picture of kMaxRequestBytes - 15 bytes
  // plus the 16-byte header is one byte too many. The quality 0x01000000 has a zero low byte, so a
  // decoder that looked at that byte alone would take it for Balanced.
  const struct {
    const char* name;
    Bytes body;
    const char* text;
  } cases[] = {
      {"empty", {}, "Invalid image: invalid OVI1 frame"},
      {"header one byte short", short_header, "Invalid image: invalid OVI1 frame"},
      {"header without picture", request(0), "Invalid image: invalid OVI1 frame"},
      {"one byte over 8 MiB", request(kMaxRequestBytes - 15), "Invalid image: invalid OVI1 frame"},
      {"reply magic", request(4, 0, 9, 0, "OVM1"), "Invalid image: invalid OVI1 frame"},
      {"lower-case magic", request(4, 0, 9, 0, "ovi1"), "Invalid image: invalid OVI1 frame"},
      // the magic is checked before the quality word
      {"wrong magic, bad quality", request(4, 7, 9, 0, "OVI2"),
       "Invalid image: invalid OVI1 frame"},
      {"quality 2", request(4, 2), "Invalid image: unknown quality"},
      {"quality high byte", request(4, 0x01000000), "Invalid image: unknown quality"},
      {"quality max", request(4, 0xFFFFFFFF), "Invalid image: unknown quality"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.body), c.text);
  }
}

TEST(ProtocolDecode, AcceptsLengthsAtTheBounds) {
  const Bytes smallest = request(1);
  ASSERT_EQ(smallest.size(), 17u);
  const auto one = decode(smallest);
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->picture.size(), 1u);

  // 8 MiB less the 16 header bytes, so the whole body lands exactly on the limit.
  const Bytes largest = request(kMaxRequestBytes - kRequestHeaderBytes);
  ASSERT_EQ(largest.size(), 8u * 1024 * 1024);
  const auto big = decode(largest);
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->picture.size(), kMaxRequestBytes - 16);
}

TEST(ProtocolDecode, ReadsHeaderLittleEndianAndViewsThePicture) {
  // The bytes within each word differ, so a swapped order cannot go unnoticed, and the epoch has
  // its top bit set to show that it stays unsigned.
  const Bytes body = request(5, 1, 0x0A0B0C0D, 0xF1E2D3C4);
  const auto decoded = decode(body);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->id, 0x0A0B0C0Du);
  EXPECT_EQ(decoded->epoch, 0xF1E2D3C4u);
  EXPECT_EQ(decoded->quality, person::Quality::Accurate);
  // a view into the body, not a copy
  EXPECT_EQ(decoded->picture.data(), body.data() + 16);
  EXPECT_EQ(Bytes(decoded->picture.begin(), decoded->picture.end()), (Bytes{1, 2, 3, 4, 5}));

  // The body is a temporary that is gone after this statement, so only the copied quality may be
  // read here, not the picture view.
  const auto balanced = decode(request(1, 0));
  ASSERT_TRUE(balanced);
  EXPECT_EQ(balanced->quality, person::Quality::Balanced);
}

TEST(ProtocolEncode, WritesTheReplyLayout) {
  const Mask mask{{0, 64, 128, 255}, 2, 2};
  const Bytes expected = {
      'O',  'V',  'M',  '1',   // magic
      0x0D, 0x0C, 0x0B, 0x0A,  // id
      2,    0,    0,    0,     // width
      2,    0,    0,    0,     // height
      0x00, 0x00, 0xC0, 0x3F,  // 1.5 ms as a 32-bit float
      0,    64,   128,  255,   // mask
  };
  EXPECT_EQ(encode(0x0A0B0C0D, mask, 1.5f), expected);
}

TEST(ProtocolEncode, RoundTripsAnOddShapedMask) {
  Mask mask{{}, 3, 5};
  // Gives 0, 17, 34 up to 238, fifteen distinct bytes, so lost or reordered ones are noticed.
  for (std::uint8_t i = 0; i < 15; ++i) mask.data.push_back(static_cast<std::uint8_t>(i * 17));
  const float ms = 12.345f;
  const Bytes reply = encode(0xFFFFFFFE, mask, ms);

  ASSERT_EQ(reply.size(), 20u + 15u);
  EXPECT_EQ(get_u32(reply, 0), 0x314D564Fu);  // "OVM1" as the page reads it
  EXPECT_EQ(get_u32(reply, 4), 0xFFFFFFFEu);
  EXPECT_EQ(get_u32(reply, 8), 3u);
  EXPECT_EQ(get_u32(reply, 12), 5u);
  // Compared exactly: the float's bits are carried over unchanged, even though 12.345 has no exact
  // binary form.
  EXPECT_EQ(std::bit_cast<float>(get_u32(reply, 16)), ms);
  EXPECT_EQ(Bytes(reply.begin() + 20, reply.end()), mask.data);
}

// A mask that does not hold width x height bytes must never be read past its data, and the
// reply must still be one the page can check: it becomes an empty 0 x 0 mask.
TEST(ProtocolEncode, MaskWithWrongByteCountBecomesEmpty) {
  // The third case's product, (2^32 - 1) squared, still fits in 64 unsigned bits and so cannot
  // wrap around to match the empty data.
  const struct {
    const char* name;
    Mask mask;
  } cases[] = {
      {"too few bytes", {{1, 2, 3}, 2, 2}},
      {"too many bytes", {{1, 2, 3, 4, 5}, 2, 2}},
      {"no bytes for a huge header", {{}, 0xFFFFFFFF, 0xFFFFFFFF}},
      // 65536 x 65536 overflows 32 bits to 0: the count is taken in 64 bits
      {"32-bit overflow of the count", {{}, 65536, 65536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes reply = encode(7, c.mask, 2.0f);
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(get_u32(reply, 4), 7u);
    EXPECT_EQ(get_u32(reply, 8), 0u);
    EXPECT_EQ(get_u32(reply, 12), 0u);
    EXPECT_EQ(std::bit_cast<float>(get_u32(reply, 16)), 2.0f);
  }
}

TEST(ProtocolEncode, EmptyButConsistentMaskKeepsItsShape) {
  // 0 x 5 needs zero bytes and has zero, so the mask is consistent and its height of 5 survives,
  // unlike the mismatched masks above.
  const Bytes reply = encode(1, Mask::full(0, 5), 0.0f);
  ASSERT_EQ(reply.size(), 20u);
  EXPECT_EQ(get_u32(reply, 8), 0u);
  EXPECT_EQ(get_u32(reply, 12), 5u);
}

}  // namespace
}  // namespace orvanta::segmentation::protocol
