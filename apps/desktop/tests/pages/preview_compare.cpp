// Runs the native engine on what the preview drew from: its captured RGBA frames, the person-mask
// bytes it composited with, the faces it lit and its framing, and prints as one JSON document how
// close the native output comes to the preview's canvas (PSNR over the whole picture, over the
// inside of the background and over the inside of the person). Read by the preview comparison
// script, which captures those inputs in headless Chromium.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/core/frame.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/engine.h"
#include "orvanta/segmentation/face.h"
#include "orvanta/segmentation/mask.h"

namespace {

using nlohmann::json;
using orvanta::core::Settings;
using orvanta::core::VideoFrame;
using orvanta::segmentation::Mask;
namespace core = orvanta::core;
namespace face = orvanta::segmentation::face;

// Frames the engine runs before the compared one, half a second apart (the easing's longest
// step): the low-light gain and the light's spot and presence settle as the preview's did over
// its seconds of run-up.
constexpr int kSettleFrames = 40;
constexpr std::uint64_t kFrameGap = 500'000;
// Reported for identical pictures, where the ratio has no finite value.
constexpr double kIdentical = 99.0;

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (bytes.size() != length) return std::nullopt;
  return bytes;
}

// Canvas bytes (R, G, B, A) as the engine's BGRA frame.
VideoFrame bgra_of(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h,
                   std::uint64_t timestamp) {
  VideoFrame frame = VideoFrame::new_bgra(w, h, timestamp);
  for (std::size_t i = 0; i + 3 < rgba.size() && i + 3 < frame.data.size(); i += 4) {
    frame.data[i] = rgba[i + 2];
    frame.data[i + 1] = rgba[i + 1];
    frame.data[i + 2] = rgba[i];
    frame.data[i + 3] = rgba[i + 3];
  }
  return frame;
}

// The framing whose crop of a fw x fh picture for a W x H output is the preview's shown crop
// (shares of the captured picture): the zoom from its height against the largest window's, the
// pans from its place in the free margins.
core::Framing framing_for(const json& crop, std::uint32_t fw, std::uint32_t fh, std::uint32_t W,
                          std::uint32_t H, bool mirror) {
  const double aspect = static_cast<double>(W) / H;
  const double max_h = static_cast<double>(fw) / fh > aspect ? fh : fw / aspect;
  const double cx = crop.at("x").get<double>() * fw;
  const double cy = crop.at("y").get<double>() * fh;
  const double cw = crop.at("width").get<double>() * fw;
  const double ch = crop.at("height").get<double>() * fh;
  const auto pan = [](double offset, double free) {
    return free > 1e-6 ? static_cast<float>(2.0 * offset / free - 1.0) : 0.0f;
  };
  core::Framing f;
  f.zoom = ch > 0.0 ? static_cast<float>(max_h / ch) : 1.0f;
  f.pan_x = pan(cx, fw - cw);
  f.pan_y = pan(cy, fh - ch);
  f.mirror = mirror;
  return f.clamped();
}

Settings settings_for(const json& c, const core::Framing& framing) {
  Settings s;
  s.output_width = c.at("output").at(0).get<std::uint32_t>();
  s.output_height = c.at("output").at(1).get<std::uint32_t>();
  s.framing = framing;
  const json& bg = c.at("background");
  const std::string mode = bg.value("mode", "none");
  if (mode == "blur")
    s.background.value = core::BackgroundMode::Blur{bg.value("radius", 8u)};
  else if (mode == "replace")
    s.background.value = core::BackgroundMode::Replace{"compare"};
  const json a = c.value("appearance", json::object());
  s.appearance.smoothing = a.value("smoothing", 0.0f);
  s.appearance.low_light = a.value("low_light", false);
  s.appearance.warmth = a.value("warmth", 0.0f);
  s.appearance.orvanta_light = a.value("orvanta_light", 0.0f);
  return s;
}

// Mean squared error over R, G and B of the pixels `inside` picks (all when empty), as PSNR.
double psnr(const VideoFrame& native, const std::vector<std::uint8_t>& preview,
            const std::vector<bool>& inside) {
  double sum = 0.0;
  std::size_t n = 0;
  const std::size_t pixels = static_cast<std::size_t>(native.width) * native.height;
  // Pictures of different sizes (an output side of 0 runs as 1) have no figure.
  if (!native.is_readable() || preview.size() != pixels * 4 ||
      (!inside.empty() && inside.size() != pixels))
    return std::numeric_limits<double>::quiet_NaN();
  for (std::size_t p = 0; p < pixels; ++p) {
    if (!inside.empty() && !inside[p]) continue;
    const std::size_t y = p / native.width;
    const std::size_t x = p % native.width;
    const std::uint8_t* bgra = &native.data[y * native.stride + x * 4];
    const std::uint8_t* rgba = &preview[p * 4];
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(bgra[2 - c]) - rgba[c];
      sum += d * d;
    }
    n += 3;
  }
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  if (sum == 0.0) return kIdentical;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

// The pixels whose whole (2 margin + 1)-square neighbourhood of the refined mask equals `value`:
// the inside of the background (0) or of the person (255), away from the edge the two engines
// soften each in their own way.
std::vector<bool> region(const Mask& mask, std::uint8_t value, int margin) {
  const int w = static_cast<int>(mask.width);
  const int h = static_cast<int>(mask.height);
  std::vector<bool> out(static_cast<std::size_t>(w) * h, false);
  if (mask.data.size() < out.size()) return out;
  // Rows of runs first, then columns: a pixel counts when no other value lies within margin.
  std::vector<bool> rows(out.size(), false);
  for (int y = 0; y < h; ++y) {
    int last_other = std::numeric_limits<int>::min() / 2;
    std::vector<int> next_other(w, std::numeric_limits<int>::max() / 2);
    int upcoming = std::numeric_limits<int>::max() / 2;
    for (int x = w - 1; x >= 0; --x) {
      if (mask.data[static_cast<std::size_t>(y) * w + x] != value) upcoming = x;
      next_other[x] = upcoming;
    }
    for (int x = 0; x < w; ++x) {
      if (mask.data[static_cast<std::size_t>(y) * w + x] != value) last_other = x;
      rows[static_cast<std::size_t>(y) * w + x] =
          x - last_other > margin && next_other[x] - x > margin;
    }
  }
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      bool all = true;
      for (int k = std::max(0, y - margin); k <= std::min(h - 1, y + margin) && all; ++k)
        all = rows[static_cast<std::size_t>(k) * w + x];
      out[static_cast<std::size_t>(y) * w + x] = all;
    }
  return out;
}

// The frames' timestamps. Without faces: kSettleFrames frames kFrameGap apart. With faces the
// light's presence is brought to the preview's own (it rose with the page's face answers, whose
// pace is the browser's): the first step counts 1/30 s, then steps of at most kFrameGap until
// 1 - exp(-2 x seconds seen) reaches it. The spot is the sighting's from the first frame on.
std::vector<std::uint64_t> timeline(const json& frame, bool faces) {
  std::vector<std::uint64_t> out;
  std::uint64_t t = kFrameGap;
  const json presence = frame.value("presence", json());
  if (!faces || !presence.is_number()) {
    for (int i = 0; i < kSettleFrames; ++i, t += kFrameGap) out.push_back(t);
    return out;
  }
  const double p = std::clamp(presence.get<double>(), 0.0, 0.999999);
  double left = std::max(0.0, -std::log1p(-p) / 2.0 - 1.0 / 30.0) * 1e6;
  out.push_back(t);
  while (left >= 1.0) {
    const auto step = static_cast<std::uint64_t>(std::llround(std::min(left, double(kFrameGap))));
    t += step;
    left -= static_cast<double>(step);
    out.push_back(t);
  }
  return out;
}

json number(double v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}

std::optional<json> run_case(const json& c) {
  const std::uint32_t W = c.at("output").at(0).get<std::uint32_t>();
  const std::uint32_t H = c.at("output").at(1).get<std::uint32_t>();
  face::Sighting sighting;
  for (const json& f : c.value("faces", json::array()))
    sighting.faces.push_back({f.at("x").get<float>(), f.at("y").get<float>(),
                              f.at("width").get<float>(), f.at("height").get<float>(), 1.0f});
  std::optional<VideoFrame> picture;
  if (c.contains("picture") && !c.at("picture").is_null()) {
    const json& p = c.at("picture");
    const auto w = p.at("width").get<std::uint32_t>();
    const auto h = p.at("height").get<std::uint32_t>();
    const auto bytes = read_file(p.at("file").get<std::string>(), std::size_t{w} * h * 4);
    if (!bytes) return std::nullopt;
    picture = bgra_of(*bytes, w, h, 0);
  }

  json frames = json::array();
  for (const json& f : c.at("frames")) {
    const auto fw = f.at("width").get<std::uint32_t>();
    const auto fh = f.at("height").get<std::uint32_t>();
    const auto input = read_file(f.at("input").get<std::string>(), std::size_t{fw} * fh * 4);
    const auto preview = read_file(f.at("preview").get<std::string>(), std::size_t{W} * H * 4);
    if (!input || !preview) return std::nullopt;
    std::optional<Mask> mask;
    if (f.contains("mask") && !f.at("mask").is_null()) {
      const json& m = f.at("mask");
      Mask fed{{}, m.at("width").get<std::uint32_t>(), m.at("height").get<std::uint32_t>()};
      const auto bytes =
          read_file(m.at("file").get<std::string>(), std::size_t{fed.width} * fed.height);
      if (!bytes) return std::nullopt;
      fed.data = *bytes;
      mask = std::move(fed);
    }

    // A fresh engine per frame, settled on the same frame, mask and faces.
    const core::Framing framing = framing_for(f.at("crop"), fw, fh, W, H, f.value("mirror", false));
    orvanta::engine::Engine engine(settings_for(c, framing));
    if (picture) engine.set_replacement_image(*picture);
    const auto source = [&](const VideoFrame&) { return mask; };
    VideoFrame out;
    for (const std::uint64_t t : timeline(f, !sighting.faces.empty())) {
      if (!sighting.faces.empty()) engine.observe(sighting, fw, fh, t);
      out = engine.process_video_with(bgra_of(*input, fw, fh, t), source);
    }

    const int margin = std::max(4, static_cast<int>(std::lround(W * 0.0125)));
    json row = {{"psnr", number(psnr(out, *preview, {}))}};
    if (mask && engine.kept_mask()) {
      row["background"] = number(psnr(out, *preview, region(*engine.kept_mask(), 0, margin)));
      row["person"] = number(psnr(out, *preview, region(*engine.kept_mask(), 255, margin)));
    }
    row["gain"] = engine.look().gain();
    if (engine.light().spot) {
      const auto& s = *engine.light().spot;
      row["spot"] = {{"cx", s.cx}, {"cy", s.cy}, {"rx", s.rx}, {"ry", s.ry}};
      row["presence"] = engine.light().presence;
    }
    frames.push_back(std::move(row));
  }
  return json{{"effect", c.at("effect")}, {"frames", frames}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvanta_preview_compare <manifest.json>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const json manifest = json::parse(in, nullptr, false);
  if (manifest.is_discarded() || !manifest.contains("cases")) {
    std::cerr << "orvanta_preview_compare: " << argv[1] << " is not a manifest\n";
    return 1;
  }
  json cases = json::array();
  try {
    for (const json& c : manifest.at("cases")) {
      auto result = run_case(c);
      if (!result) {
        std::cerr << "orvanta_preview_compare: a file of case " << c.value("effect", "?")
                  << " is missing or of the wrong length\n";
        return 1;
      }
      cases.push_back(std::move(*result));
    }
  } catch (const json::exception& e) {
    std::cerr << "orvanta_preview_compare: " << e.what() << '\n';
    return 1;
  }
  std::cout << json{{"cases", cases}}.dump() << '\n';
  return 0;
}
