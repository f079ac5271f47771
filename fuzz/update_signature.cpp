// The update's signature file and the feed's public key: any text gives a key or an error, any
// signature file and data give a verdict or an error. The input is the signature file, a NUL
// byte, then the signed data, checked against the key of the seed corpus.
#include <algorithm>

#include "fuzz.h"
#include "orvanta/shell/updater.h"

namespace {

constexpr std::string_view kKey =
    "untrusted comment: minisign public key 57FD223F6C647CAE\n"
    "RWSufGRsPyL9V3SQQRqW6e7bvgX8f8pHcArb5++MDIjK99JPu41hESj1\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  namespace minisign = shell::minisign;
  const auto input = fuzz::text(data, size);
  if (const auto read = minisign::read_public_key(input); !read) {
    fuzz::check(!read.error().empty(), "a refused key says why");
  }
  static const auto key = minisign::read_public_key(kKey);
  fuzz::check(key.has_value(), "the corpus key reads");
  const auto* nul = std::find(data, data + size, std::uint8_t{0});
  const auto signature = input.substr(0, static_cast<std::size_t>(nul - data));
  const auto signed_data =
      nul == data + size ? std::span<const std::uint8_t>{}
                         : fuzz::bytes(nul + 1, static_cast<std::size_t>(data + size - nul - 1));
  const auto verdict = minisign::verify(*key, signed_data, signature);
  if (!verdict) fuzz::check(!verdict.error().empty(), "a refusal says why");
  return 0;
}
