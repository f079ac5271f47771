// The effects engine: turns each captured BGRA frame into one output frame of the configured
// size (framing with auto-frame and show-and-tell, scaling, eye contact, the look, the lighting
// effect, then the background effect), or the frozen away scene. Pure computation with no
// thread or lock of its own; its owner serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "orvanta/audio/denoiser.h"
#include "orvanta/core/frame.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/appearance.h"
#include "orvanta/engine/autoframe.h"
#include "orvanta/engine/composite.h"
#include "orvanta/engine/eyecontact.h"
#include "orvanta/engine/framing.h"
#include "orvanta/engine/matte.h"
#include "orvanta/engine/orvanta_light.h"
#include "orvanta/engine/showtell.h"
#include "orvanta/segmentation/face.h"
#include "orvanta/segmentation/mask.h"
#include "orvanta/segmentation/segmenter.h"

namespace orvanta::engine {

// Largest output side: 4096 covers every meeting resolution (4K is 3840 wide) while a record
// asking for up to 2^32 - 1 per side can never reach a frame allocation beyond 64 MiB.
inline constexpr std::uint32_t kMaxOutputSide = 4096;

// A borrowed callable that answers a person mask for a frame, or nothing when it has no new
// mask for it. The callable stays the caller's (it may keep state between calls) and must
// outlive the call it is passed to.
class MaskSource {
 public:
  using Answer = std::optional<segmentation::Mask>;

  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, MaskSource> &&
           std::is_invocable_r_v<Answer, F&, const core::VideoFrame&>)
      MaskSource(F&& callable)  // implicit: a lambda is passed where a mask source is asked for
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, const core::VideoFrame& frame) -> Answer {
          return std::invoke(*static_cast<std::add_pointer_t<F>>(object), frame);
        }) {}

  Answer operator()(const core::VideoFrame& frame) const { return call_(object_, frame); }

 private:
  void* object_;
  Answer (*call_)(void*, const core::VideoFrame&);
};

class Engine {
 public:
  // Keeps the record with its framing and appearance clamped; every effect starts empty.
  explicit Engine(core::Settings settings);

  // Replaces the record (framing and appearance clamped); a changed noise mode gets a new
  // denoiser. No cache is dropped and no effect state reset.
  void update_settings(core::Settings settings);
  // Replaces the replacement picture (any size; none clears it); its fitted copy is rebuilt on
  // the next replace frame.
  void set_replacement_image(std::optional<core::VideoFrame> picture);
  // Replaces the premultiplied away card; the next away frame draws it over the same still.
  void set_away_card(std::optional<core::VideoFrame> card);
  // Switches away mode; a change drops the still, so the next away frame freezes a new one.
  void set_away(bool on);
  // Hands one face sighting of a captured fw x fh frame (time in microseconds) to the effects
  // that are on. Faces, hands and eyes with values that are not usable are dropped first.
  void observe(const segmentation::face::Sighting& sighting, std::uint32_t fw, std::uint32_t fh,
               std::uint64_t time);

  // One output frame for one captured frame, with the engine's own mask source (everything is
  // person, so background effects leave the picture as it is).
  core::VideoFrame process_video(const core::VideoFrame& frame);
  // The same with the caller's mask source, asked at most once per frame with the framed
  // output-size frame, and only when a blur or replace background will use the mask.
  core::VideoFrame process_video_with(const core::VideoFrame& frame, MaskSource source);

  // The engine's copy of the record, as callers answer it back.
  const core::Settings& settings() const { return settings_; }
  // The output size every frame has: the record's, each side bounded to 1..kMaxOutputSide.
  std::pair<std::uint32_t, std::uint32_t> output_size() const;

  const core::Framing& framing_in_use() const { return framing_in_use_; }
  const audio::Denoiser& denoiser() const { return *denoiser_; }
  bool away() const { return away_; }
  const std::optional<std::uint64_t>& matte_clock() const { return matte_clock_; }
  const std::optional<segmentation::Mask>& kept_mask() const { return kept_mask_; }
  const std::optional<core::VideoFrame>& replacement_fitted() const { return replacement_fitted_; }
  const std::optional<core::VideoFrame>& away_still() const { return away_still_; }
  const autoframe::AutoFramer& framer() const { return framer_; }
  const showtell::ShowTell& show() const { return show_; }
  const appearance::Look& look() const { return look_; }
  const orvanta_light::Follower& light() const { return light_; }
  const eyecontact::EyeContact& eyes() const { return eyes_; }

 private:
  core::VideoFrame render(const core::VideoFrame& frame, const MaskSource* source);
  core::VideoFrame render_live(const core::VideoFrame& frame, const MaskSource* source);
  core::Framing choose_framing(std::uint32_t fw, std::uint32_t fh, std::uint32_t W, std::uint32_t H,
                               std::uint64_t t);
  const segmentation::Mask& person_mask(const core::VideoFrame& out, const MaskSource* source);
  void fit_replacement(std::uint32_t W, std::uint32_t H);

  core::Settings settings_;
  core::Framing framing_in_use_;
  autoframe::AutoFramer framer_;
  showtell::ShowTell show_;
  appearance::Look look_;
  orvanta_light::Follower light_;
  eyecontact::EyeContact eyes_;
  composite::Compositor compositor_;
  matte::MatteFilter matte_;
  std::optional<std::uint64_t> matte_clock_;
  std::optional<segmentation::Mask> kept_mask_;
  std::optional<core::VideoFrame> replacement_;
  std::optional<core::VideoFrame> replacement_fitted_;
  std::optional<core::VideoFrame> away_card_;
  std::optional<core::VideoFrame> away_still_;
  std::optional<core::VideoFrame> away_frame_;
  bool away_ = false;
  std::unique_ptr<segmentation::Segmenter> segmenter_;
  std::unique_ptr<audio::Denoiser> denoiser_;

  // Reused from frame to frame so a steady frame allocates only its output.
  framing::Scratch scale_scratch_;
  matte::LumaGrid luma_grid_;
  matte::FinishBuffers finish_buffers_;
  segmentation::Mask segmented_;
  segmentation::Mask full_mask_;
  segmentation::face::Sighting sighting_;  // the last sighting's usable records
};

}  // namespace orvanta::engine
