#include "orvanta/engine/engine.h"

#include <algorithm>
#include <variant>

#include "orvanta/engine/away.h"
#include "orvanta/engine/sighting.h"

namespace orvanta::engine {
namespace {

using core::VideoFrame;
using segmentation::Mask;

core::Settings clamp_record(core::Settings settings) {
  settings.framing = settings.framing.clamped();
  settings.appearance = settings.appearance.clamped();
  return settings;
}

std::uint32_t output_side(std::uint32_t side) {
  return std::clamp(side, 1u, kMaxOutputSide);
}

// A mask that marks every pixel as person (or holds nothing) leaves the picture as it is.
bool changes_nothing(const Mask& mask) {
  return mask.data.empty() ||
         std::all_of(mask.data.begin(), mask.data.end(), [](std::uint8_t v) { return v == 255; });
}

}  // namespace

Engine::Engine(core::Settings settings)
    : settings_(clamp_record(std::move(settings))),
      segmenter_(std::make_unique<segmentation::FullForegroundSegmenter>()),
      denoiser_(audio::denoiser_for(settings_.noise)) {}

void Engine::update_settings(core::Settings settings) {
  settings = clamp_record(std::move(settings));
  if (settings.noise != settings_.noise) denoiser_ = audio::denoiser_for(settings.noise);
  settings_ = std::move(settings);
}

void Engine::set_replacement_image(std::optional<VideoFrame> picture) {
  replacement_ = std::move(picture);
  replacement_fitted_.reset();
}

void Engine::set_away_card(std::optional<VideoFrame> card) {
  away_card_ = std::move(card);
  away_frame_.reset();
}

void Engine::set_away(bool on) {
  if (on == away_) return;
  away_ = on;
  away_still_.reset();
  away_frame_.reset();
}

void Engine::observe(const segmentation::face::Sighting& raw, std::uint32_t fw, std::uint32_t fh,
                     std::uint64_t time) {
  sighting::clean_into(raw, sighting_);
  const auto [W, H] = output_size();
  const core::Framing& framing = settings_.framing;
  const core::Appearance& look = settings_.appearance;
  if (framing.auto_frame) framer_.observe(sighting_.faces, fw, fh, W, H, time);
  if (fh != 0 && look.orvanta_light > orvanta_light::kThreshold) {
    light_.observe(sighting_.faces, static_cast<float>(fw) / static_cast<float>(fh), time);
  }
  if (framing.show_and_tell) show_.observe(sighting_.hands, sighting_.faces, time);
  if (look.eye_contact) eyes_.observe(sighting_.eyes, time);
}

std::pair<std::uint32_t, std::uint32_t> Engine::output_size() const {
  return {output_side(settings_.output_width), output_side(settings_.output_height)};
}

VideoFrame Engine::process_video(const VideoFrame& frame) {
  return render(frame, nullptr);
}

VideoFrame Engine::process_video_with(const VideoFrame& frame, MaskSource source) {
  return render(frame, &source);
}

VideoFrame Engine::render(const VideoFrame& frame, const MaskSource* source) {
  if (!away_) return render_live(frame, source);
  // The still is made once per away period; every later away frame is one copy.
  if (!away_still_) away_still_ = away::freeze(render_live(frame, source));
  if (!away_frame_) away_frame_ = away::compose(*away_still_, away_card_);
  VideoFrame out = *away_frame_;
  out.timestamp = frame.timestamp;
  return out;
}

core::Framing Engine::choose_framing(std::uint32_t fw, std::uint32_t fh, std::uint32_t W,
                                     std::uint32_t H, std::uint64_t t) {
  const core::Framing& F = settings_.framing;
  if (F.show_and_tell) {
    framer_.focus = show_.focus;
  } else {
    show_ = showtell::ShowTell{};
    framer_.focus.reset();
  }
  framer_.manual = !F.auto_frame;
  // A framer that still has a view keeps stepping: that is its glide back to the manual framing.
  if (F.auto_frame || framer_.focus || framer_.view) return framer_.step(F, fw, fh, W, H, t);
  framer_ = autoframe::AutoFramer{};
  return F;
}

VideoFrame Engine::render_live(const VideoFrame& frame, const MaskSource* source) {
  const auto [W, H] = output_size();
  const std::uint32_t fw = frame.width;
  const std::uint32_t fh = frame.height;
  const std::uint64_t t = frame.timestamp;
  const core::Framing in_use = choose_framing(fw, fh, W, H, t);
  const framing::CropRect crop = framing::crop(fw, fh, W, H, in_use);
  framing_in_use_ = in_use;
  const core::Appearance& look = settings_.appearance;
  const bool light_on = look.orvanta_light > orvanta_light::kThreshold;
  const bool background_on =
      !std::holds_alternative<core::BackgroundMode::None>(settings_.background.value);
  // With the picture framed as the camera gave it and nothing to change it before the
  // background, the compositing makes the output's rows from the camera's as it blends them,
  // instead of blending a copy made first: one walk over the frame's bytes less.
  const bool from_camera = background_on && !look.eye_contact &&
                           !appearance::Look::changes_frames(look) && !light_on &&
                           framing::keeps_source(frame, crop, W, H, in_use.mirror);
  // The framed picture as a new frame; it carries the camera frame's timestamp.
  const auto framed_copy = [&] {
    return framing::scale_frame(frame, crop, W, H, in_use.mirror, scale_scratch_);
  };
  VideoFrame out;
  if (from_camera) {
    eyes_.reset();
    look_.forget();
    light_ = orvanta_light::Follower{};
  } else {
    // Framed as the camera gave it and with nothing before it, the smoothing look makes the
    // output's rows from the camera's as it blends them, instead of touching up a copy.
    std::optional<VideoFrame> looked;
    if (!look.eye_contact && framing::keeps_source(frame, crop, W, H, in_use.mirror))
      looked = look_.apply_from(frame, look);
    if (looked) {
      eyes_.reset();
      out = *std::move(looked);
    } else {
      out = framed_copy();
      // Eye contact sees the picture as framed, before the look retouches it.
      if (look.eye_contact) {
        eyes_.apply(out, fw, fh, crop, in_use.mirror, t);
      } else {
        eyes_.reset();
      }
      look_.apply(out, look);
    }
    if (light_on) {
      light_.step(out, look.orvanta_light, t, fw, fh, crop, in_use.mirror);
    } else {
      light_ = orvanta_light::Follower{};
    }
  }
  // The picture the background effect sees: the camera's own frame, or the changed copy.
  const VideoFrame& framed = from_camera ? frame : out;
  // The output where the background is left as it is.
  const auto unchanged = [&]() -> VideoFrame {
    return from_camera ? framed_copy() : std::move(out);
  };

  // `out` is captured by reference, so each return moves it out: a plain return would copy it.
  return std::visit(
      [&]<typename Mode>(const Mode& mode) -> VideoFrame {
        using core::BackgroundMode;
        if constexpr (std::is_same_v<Mode, BackgroundMode::None>) {
          // The next background effect starts again from its first mask.
          matte_.forget();
          matte_clock_.reset();
          kept_mask_.reset();
          return unchanged();
        } else if constexpr (std::is_same_v<Mode, BackgroundMode::Blur>) {
          const Mask& mask = person_mask(framed, source);
          if (changes_nothing(mask)) return unchanged();
          if (!from_camera) return compositor_.blur_background(std::move(out), mask, mode.radius);
          std::optional<VideoFrame> blurred =
              compositor_.blur_background_from(frame, mask, mode.radius);
          return blurred ? *std::move(blurred) : unchanged();
        } else {
          if (!replacement_) return unchanged();
          fit_replacement(W, H);
          const Mask& mask = person_mask(framed, source);
          if (changes_nothing(mask)) return unchanged();
          if (!from_camera)
            return compositor_.replace_background(std::move(out), *replacement_fitted_, mask);
          std::optional<VideoFrame> replaced =
              compositor_.replace_background_from(frame, *replacement_fitted_, mask);
          return replaced ? *std::move(replaced) : unchanged();
        }
      },
      settings_.background.value);
}

void Engine::fit_replacement(std::uint32_t W, std::uint32_t H) {
  if (replacement_fitted_ && replacement_fitted_->width == W && replacement_fitted_->height == H) {
    return;
  }
  // Aspect fill: the largest centred window of the output's aspect.
  const framing::CropRect window =
      framing::crop(replacement_->width, replacement_->height, W, H, core::Framing{});
  replacement_fitted_.reset();
  replacement_fitted_ = framing::scale_frame(*replacement_, window, W, H, false, scale_scratch_);
}

const Mask& Engine::person_mask(const VideoFrame& out, const MaskSource* source) {
  if (source == nullptr) {
    segmented_ = segmenter_->segment(out);
    return segmented_;
  }
  std::optional<Mask> answer = (*source)(out);
  if (answer) {
    const Mask& raw = *answer;
    const float dt = matte::advance_clock(matte_clock_, out.timestamp);
    const matte::MatteParams params = matte::MatteParams::from_cutout(settings_.cutout);
    matte::luma_grid_into(out, std::max(raw.width / 4, 1u), std::max(raw.height / 4, 1u),
                          luma_grid_);
    const std::vector<float>& history = matte_.apply(raw, &luma_grid_, dt, params.still_ms);
    // The refined mask is written over the kept one, whose bytes are reused from frame to frame.
    if (!kept_mask_) kept_mask_.emplace();
    matte::finish_into(history, raw.width, raw.height, out.width, out.height, params, *kept_mask_,
                       finish_buffers_);
    return *kept_mask_;
  }
  // No new mask: the last refined one still fits the person while the size holds.
  if (kept_mask_ && kept_mask_->width == out.width && kept_mask_->height == out.height) {
    return *kept_mask_;
  }
  if (full_mask_.width != out.width || full_mask_.height != out.height) {
    full_mask_ = Mask::full(out.width, out.height);
  }
  return full_mask_;
}

}  // namespace orvanta::engine
