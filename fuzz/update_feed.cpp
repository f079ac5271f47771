// The update feed "latest.json": any bytes give an offer, nothing newer, or one sentence; an
// offer names a version above the running one and an HTTPS address. Versions as the feed writes
// them compare with themselves as equal and in the same order both ways.
#include "fuzz.h"
#include "orvanta/shell/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::shell;
  using orvanta::fuzz::check;
  static const auto current = semver::parse("0.2.1");
  const auto offer = feed::read(orvanta::fuzz::bytes(data, size), *current);
  if (!offer) {
    check(!offer.error().empty(), "a refused feed has a sentence");
  } else if (*offer) {
    const auto offered = semver::parse((*offer)->version);
    check(offered.has_value(), "an offer names a version");
    check(semver::compare(*offered, *current) > 0, "an offer is newer than the running version");
    check((*offer)->url.starts_with("https://"), "an offer is fetched over HTTPS");
  }
  if (const auto version = semver::parse(orvanta::fuzz::text(data, size))) {
    check(semver::compare(*version, *version) == 0, "a version equals itself");
    const auto sign = [](int n) { return (n > 0) - (n < 0); };
    check(sign(semver::compare(*current, *version)) == -sign(semver::compare(*version, *current)),
          "comparison is antisymmetric");
  }
  return 0;
}
