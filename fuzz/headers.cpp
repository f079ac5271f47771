// The `key` and `want` headers of the picture and face commands: any value gives a key (the
// value itself or the empty text) and a pair of wishes, and a value made only of the allowed
// bytes comes through unchanged.
#include <string>

#include "faces.h"
#include "fuzz.h"
#include "state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const std::string value(fuzz::text(data, size));
  bool visible = true;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    visible = visible && (b == '\t' || (b >= 32 && b <= 126));
  }
  const auto key = desktop::state::picture_key_from_header(&value);
  fuzz::check(key == (visible ? value : std::string()), "the key is the visible value or empty");
  fuzz::check(desktop::state::picture_key_from_header(nullptr).empty(), "no header, no key");
  const auto want = desktop::faces::want_header(&value);
  fuzz::check(want == (visible ? std::string_view(value) : std::string_view()),
              "the want header is the visible value or empty");
  const auto [hands, eyes] = desktop::faces::want_from(want);
  if (hands) fuzz::check(want.find("hands") != std::string_view::npos, "hands only when named");
  if (eyes) fuzz::check(want.find("eyes") != std::string_view::npos, "eyes only when named");
  return 0;
}
