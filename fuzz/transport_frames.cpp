// The WebSocket messages of an admitted page: the first byte chooses a binary or a text frame,
// the rest is the message. Any message gives a call or a refusal (with the call's id when it can
// be read), a call's headers are texts, a raw body stays within its bound, and a binary frame
// that splits joins back to the same bytes.
#include <algorithm>

#include "fuzz.h"
#include "orvanta/shell/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  namespace endpoint = shell::endpoint;
  if (size == 0) return 0;
  const bool binary = (data[0] & 1) != 0;
  const auto message = fuzz::bytes(data + 1, size - 1);
  const auto call = endpoint::read_call(message, binary);
  if (call) {
    if (const auto* raw = std::get_if<shell::Bytes>(&call->body)) {
      fuzz::check(binary, "only a binary frame carries a raw body");
      fuzz::check(raw->size() <= shell::kMaxBody, "a raw body is within its bound");
    } else {
      fuzz::check(!binary, "a text frame carries JSON arguments");
    }
    for (const auto& [name, repeats] : call->repeats) {
      fuzz::check(!repeats.empty(), "an argument listed with repeats has some");
    }
  } else if (call.error().id) {
    fuzz::check(!call.error().sentence.empty(), "an answered refusal has a sentence");
  }
  if (binary) {
    if (const auto split = endpoint::split_raw(message)) {
      fuzz::check(split->header.size() <= shell::kMaxHeader, "a header is within its bound");
      const auto joined = endpoint::join_raw(split->header, split->body);
      fuzz::check(std::ranges::equal(joined, message), "a split frame joins back");
    }
  }
  return 0;
}
