// The engine fed hostile records and frames: any settings record, frames of any geometry (odd
// sizes, strides below or above the row, buffers short or long), person masks of odd sizes, face
// sightings of any numbers, away mode and pictures on and off. Every call must give a new packed
// BGRA frame of the engine's output size with the captured frame's timestamp.
#include <fuzzer/FuzzedDataProvider.h>

#include <tbb/global_control.h>

#include <algorithm>

#include "fuzz.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/engine.h"

namespace {

using namespace orvanta;

// The engine's data-parallel passes run on the calling thread: a run keeps to its one core, and
// an input's path is the same on every run.
const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);

// Output sides as the record asks, but at most 2^16 pixels a frame so that one input runs in a
// moment under the sanitizers (a side of 0, of 4096 and beyond stays possible).
core::Settings bounded(core::Settings s) {
  const auto w = std::min<std::uint64_t>(std::max<std::uint32_t>(s.output_width, 1), 4096);
  const auto h = std::min<std::uint64_t>(std::max<std::uint32_t>(s.output_height, 1), 4096);
  if (w * h > (1u << 16)) s.output_height = static_cast<std::uint32_t>((1u << 16) / w);
  return s;
}

core::VideoFrame frame_of(FuzzedDataProvider& in) {
  core::VideoFrame f;
  f.width = in.ConsumeIntegralInRange<std::uint32_t>(0, 512);
  f.height = in.ConsumeIntegralInRange<std::uint32_t>(0, 512);
  if (std::uint64_t{f.width} * f.height > (1u << 14)) f.height = (1u << 14) / std::max(f.width, 1u);
  const auto row = std::size_t{f.width} * 4;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      f.stride = row;
      break;
    case 1:
      f.stride = row + in.ConsumeIntegralInRange<std::size_t>(1, 64);
      break;
    case 2:
      f.stride = row > 0 ? in.ConsumeIntegralInRange<std::size_t>(0, row - 1) : 0;
      break;
    default:
      f.stride = in.ConsumeIntegral<std::size_t>();
      break;
  }
  std::size_t length = f.stride <= (std::size_t{1} << 20) ? f.stride * f.height : 0;
  if (in.ConsumeBool()) {
    length = in.ConsumeBool() ? length / 2 : length + in.ConsumeIntegralInRange<std::size_t>(0, 64);
  }
  f.data.assign(std::min<std::size_t>(length, std::size_t{1} << 22), 0);
  const auto pattern = in.ConsumeBytes<std::uint8_t>(64);
  for (std::size_t i = 0; i < f.data.size() && !pattern.empty(); ++i) {
    f.data[i] = static_cast<std::uint8_t>(pattern[i % pattern.size()] + i / pattern.size());
  }
  f.timestamp = in.ConsumeIntegral<std::uint64_t>();
  return f;
}

segmentation::Mask mask_of(FuzzedDataProvider& in) {
  segmentation::Mask m;
  m.width = in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
  m.height = in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
  std::size_t length = std::size_t{m.width} * m.height;
  if (in.ConsumeBool()) length = in.ConsumeIntegralInRange<std::size_t>(0, length + 64);
  m.data.assign(length, in.ConsumeIntegral<std::uint8_t>());
  return m;
}

float number(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return in.ConsumeFloatingPointInRange<float>(-0.5f, 1.5f);
    case 1:
      return in.ConsumeFloatingPoint<float>();
    case 2:
      return in.ConsumeProbability<float>();
    default:
      return std::numeric_limits<float>::quiet_NaN();
  }
}

segmentation::face::Sighting sighting_of(FuzzedDataProvider& in) {
  segmentation::face::Sighting s;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    s.faces.push_back({number(in), number(in), number(in), number(in), number(in)});
  }
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
    s.hands.push_back({number(in), number(in), number(in), number(in), number(in)});
  }
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
    segmentation::face::EyePair pair;
    for (auto* eye : {&pair.left, &pair.right}) {
      for (auto& point : eye->points) point = {number(in), number(in)};
    }
    s.eyes.push_back(pair);
  }
  return s;
}

void check_output(const engine::Engine& e, const core::VideoFrame& in,
                  const core::VideoFrame& out) {
  const auto [w, h] = e.output_size();
  fuzz::check(w >= 1 && h >= 1 && w <= engine::kMaxOutputSide && h <= engine::kMaxOutputSide,
              "the output size is within 1 to 4096 a side");
  fuzz::check(out.width == w && out.height == h, "the output has the output size");
  fuzz::check(out.stride == std::size_t{w} * 4, "the output is packed");
  fuzz::check(out.data.size() == out.stride * h, "the output holds its rows");
  fuzz::check(out.timestamp == in.timestamp, "the output carries the input's timestamp");
}

core::Settings settings_of(FuzzedDataProvider& in) {
  const auto text = in.ConsumeRandomLengthString(512);
  auto read = core::parse_settings(text);
  return bounded(read ? *read : core::Settings{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  engine::Engine e(settings_of(in));
  for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0:
        e.update_settings(settings_of(in));
        break;
      case 1:
        e.set_away(in.ConsumeBool());
        break;
      case 2: {
        auto picture = frame_of(in);
        if (in.ConsumeBool()) {
          e.set_replacement_image(std::move(picture));
        } else {
          e.set_away_card(in.ConsumeBool() ? std::optional(std::move(picture)) : std::nullopt);
        }
        break;
      }
      case 3: {
        const auto fw = in.ConsumeIntegralInRange<std::uint32_t>(0, 4096);
        const auto fh = in.ConsumeIntegralInRange<std::uint32_t>(0, 4096);
        e.observe(sighting_of(in), fw, fh, in.ConsumeIntegral<std::uint64_t>());
        break;
      }
      case 4: {
        const auto frame = frame_of(in);
        check_output(e, frame, e.process_video(frame));
        break;
      }
      default: {
        const auto frame = frame_of(in);
        auto mask = in.ConsumeBool() ? std::optional(mask_of(in)) : std::nullopt;
        int asked = 0;
        const auto out = e.process_video_with(frame, [&](const core::VideoFrame&) {
          ++asked;
          return mask;
        });
        fuzz::check(asked <= 1, "the mask source is asked at most once a frame");
        check_output(e, frame, out);
        break;
      }
    }
  }
  return 0;
}
