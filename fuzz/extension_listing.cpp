// The system extension tool's listing: any bytes give a phase or none, never anything but
// RebootPending or AwaitingApproval, and the lossy UTF-8 reading is valid UTF-8 that reads the
// same once more.
#include <string>
#include <variant>

#include "fuzz.h"
#include "vcam.h"

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  namespace ext = desktop::extension;
  const auto listing = fuzz::text(data, size);
  const std::string identifier = "app.orvanta.desktop.CameraExtension";
  if (const auto phase = desktop::vcam::phase_from_listing(listing, identifier)) {
    fuzz::check(std::holds_alternative<ext::RebootPending>(*phase) ||
                    std::holds_alternative<ext::AwaitingApproval>(*phase),
                "a listing shows only a pending reboot or a wait for approval");
  }
  const auto lossy = desktop::vcam::lossy_utf8(listing);
  fuzz::check(valid_utf8(lossy), "the lossy reading is valid UTF-8");
  fuzz::check(desktop::vcam::lossy_utf8(lossy) == lossy, "valid UTF-8 reads as itself");
  return 0;
}
