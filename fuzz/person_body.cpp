// The page's person-mask request body: any bytes give a request or the one invalid-image error,
// and a request's picture is the body behind its header, never a byte beyond it.
#include "fuzz.h"
#include "orvanta/segmentation/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::segmentation;
  const auto body = orvanta::fuzz::bytes(data, size);
  const auto request = protocol::decode(body);
  if (!request) return 0;
  orvanta::fuzz::check(request->picture.data() == data + protocol::kRequestHeaderBytes &&
                           request->picture.size() == size - protocol::kRequestHeaderBytes,
                       "the picture is the body behind the header");
  orvanta::fuzz::check(!request->picture.empty(), "a request carries a picture byte");
  // The reply of a mask of the request's own bytes: whole masks keep their bytes, others none.
  const auto side = static_cast<std::uint32_t>(request->id % 64);
  Mask mask{std::vector<std::uint8_t>(
                request->picture.begin(),
                request->picture.begin() + std::min<std::size_t>(request->picture.size(), 4096)),
            side, side};
  const auto reply = protocol::encode(request->id, mask, 1.5f);
  const bool whole = mask.data.size() == std::size_t{side} * side;
  orvanta::fuzz::check(reply.size() == protocol::kReplyHeaderBytes + (whole ? mask.data.size() : 0),
                       "a reply holds exactly its mask's bytes");
  return 0;
}
