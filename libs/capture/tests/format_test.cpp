/*
 * Checks how a capture format is chosen and how rates and times are converted on the way. The
 * tests share no state and call plain functions: one picks a candidate and a rate, the others map
 * a width to a preset, a rate to a frame duration and a presentation time to microseconds. Table
 * rows are announced through SCOPED_TRACE, so a failure names the row it came from.
 */
#include <gtest/gtest.h>

#include "orvanta/capture/format.h"
#include "orvanta/capture/macos.h"

namespace orvanta::capture {
namespace {

using format::Candidate;

TEST(FormatPick, NearestSizeThenNearestRateFirstOfEquals) {
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::uint32_t width, height, fps;
    // The position in `candidates`, not a field of the candidate, and the rate to run it at;
    // nullopt when there is nothing to choose from.
    std::optional<std::pair<std::size_t, double>> want;
  };
  // Size is compared before rate: for 1280 x 720 at 30, a 1280 x 720 candidate wins although 1920
  // x 1080 also reaches 30. In the row of huge dimensions the 0 x 0 candidate must win for 1 x 1;
  // in 32 bits, 0xffffffff times itself would wrap to 1.
  const Case cases[] = {
      {"size wins over rate",
       {{1, 30, 1920, 1080, 0, 0}, {1, 60, 1280, 720, 1, 0}},
       1280,
       720,
       30,
       std::pair{std::size_t{1}, 30.0}},
      {"rate breaks a size tie",
       {{1, 15, 1280, 720, 0, 0}, {1, 30, 1280, 720, 0, 1}},
       1280,
       720,
       30,
       std::pair{std::size_t{1}, 30.0}},
      {"equal keys: the first",
       {{1, 30, 1280, 720, 0, 0}, {1, 30, 1280, 720, 1, 0}},
       1280,
       720,
       30,
       std::pair{std::size_t{0}, 30.0}},
      {"rate clamped to the range's top",
       {{1, 24, 640, 480, 0, 0}},
       640,
       480,
       30,
       std::pair{std::size_t{0}, 24.0}},
      {"rate clamped to the range's bottom",
       {{50, 60, 640, 480, 0, 0}},
       640,
       480,
       30,
       std::pair{std::size_t{0}, 50.0}},
      {"a rate distance below half a thousandth counts as none",
       {{1, 29.9996, 640, 480, 0, 0}, {1, 30, 640, 480, 1, 0}},
       640,
       480,
       30,
       std::pair{std::size_t{0}, 29.9996}},
      {"an inverted range uses its minimum",
       {{30, 20, 640, 480, 0, 0}},
       640,
       480,
       60,
       std::pair{std::size_t{0}, 30.0}},
      {"huge dimensions do not wrap",
       {{1, 30, 0xffffffffu, 0xffffffffu, 0, 0}, {1, 30, 0, 0, 1, 0}},
       1,
       1,
       30,
       std::pair{std::size_t{1}, 30.0}},
      {"empty", {}, 1280, 720, 30, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rate is compared exactly, so 29.9996 must come back unrounded even though its distance
    // from 30 counts as none.
    EXPECT_EQ(format::pick(c.candidates, c.width, c.height, c.fps), c.want);
  }
}

TEST(FormatPick, PresetByWidth) {
  using P = platform::av::SessionPreset;
  // The limits 1900 and 1200 belong to the larger preset; the rows test each limit and the width
  // just below it. Even width 1 gets the smallest preset.
  const std::pair<std::uint32_t, P> cases[] = {
      {1920, P::Preset1920x1080}, {1900, P::Preset1920x1080}, {1899, P::Preset1280x720},
      {1280, P::Preset1280x720},  {1200, P::Preset1280x720},  {1199, P::Preset640x480},
      {640, P::Preset640x480},    {1, P::Preset640x480},
  };
  for (const auto& [width, preset] : cases) {
    SCOPED_TRACE(width);
    EXPECT_EQ(macos::preset_for_width(width), preset);
  }
}

TEST(FormatPick, FrameDurationUsesTheRangesOwnEnds) {
  using platform::cm::Time;
  const platform::av::FrameRateRange range{1, 30, Time::make(1, 30), Time::make(1, 1)};
  EXPECT_EQ(macos::frame_duration(30, range), Time::make(1, 30));
  EXPECT_EQ(macos::frame_duration(1, range), Time::make(1, 1));
  // Between the ends the duration is 1000 over the rate times 1000, which keeps three decimals of
  // a fractional rate: 29.97 becomes 1000/29970.
  EXPECT_EQ(macos::frame_duration(24, range), Time::make(1000, 24000));
  EXPECT_EQ(macos::frame_duration(29.97, range), Time::make(1000, 29970));
}

TEST(Timestamp, MicrosecondsFromPresentationTime) {
  using platform::cm::Time;
  constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Time time;
    std::uint64_t micros;
  };
  // The result is value x 1,000,000 / timescale, cut to whole microseconds: 1/30 s gives 33,333. A
  // time that is invalid or negative, has a timescale of zero or less, or overflows the result
  // gives 0, the same answer as a true time of zero.
  const Case cases[] = {
      {Time::make(5, 10), 500'000},
      {Time::make(1, 30), 33'333},  // truncated
      {Time::make(1'500'000'000, 1'000'000'000), 1'500'000},
      {Time::make(0, 600), 0},
      {Time::invalid(), 0},
      {Time{7, 600, false}, 0},
      {Time::make(7, 0), 0},
      {Time::make(7, -600), 0},
      {Time::make(-1, 600), 0},
      // value x 1,000,000 passes 64 bits, the quotient does not
      {Time::make(std::int64_t{1} << 62, 1'000'000'000), (std::uint64_t{1} << 62) / 1000},
      {Time::make(max64, 1'000'000), static_cast<std::uint64_t>(max64)},
      {Time::make(max64, 1), 0},  // does not fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.time.value) + "/" + std::to_string(c.time.timescale));
    EXPECT_EQ(macos::timestamp_micros(c.time), c.micros);
  }
}

}  // namespace
}  // namespace orvanta::capture
