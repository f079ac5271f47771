// The body of the "virtual-camera" worker between starting its devices and stopping them: face
// search, the render with a live person mask, the statistics line and the push, frame by frame.
#include <fmt/format.h>

#include <cstddef>
#include <numeric>
#include <variant>

#include "orvanta/core/log.h"
#include "pipeline.h"
#include "vcam.h"

namespace orvanta::desktop::pipeline {
namespace {

// The logger is made on the first call and kept; the language makes that initialization happen
// once even if threads race for it.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = core::log::logger("orvanta_desktop::pipeline");
  return logger;
}

// Above this the lighting effect is on and needs faces.
constexpr float kLightOff = 0.001f;
// Counted in received pictures: without eye contact, frames 3, 6, 9 and so on are searched.
constexpr std::uint32_t kSearchEvery = 3;
// Applies in both directions, so a 1280 x 720 picture is judged by 80 x 45 = 3600 pixels.
constexpr std::size_t kSampleStep = 16;

}  // namespace

std::string output_size_sentence(std::uint32_t width, std::uint32_t height) {
  return fmt::format(
      "The output size is set to {} \u00d7 {}, but the virtual camera is fixed at {} \u00d7 {}. "
      "Set the output size back to {} \u00d7 {}.",
      width, height, kWidth, kHeight, kWidth, kHeight);
}

// Mean luma from 0 to 255 over the sampled pixels. The weights 29, 150 and 77 add up to 256, so
// the shift by 8 brings white back to 255. Rows or pixels beyond the end of a short buffer are
// left out, and a picture with no usable sample gives 0.
double brightness(const core::VideoFrame& frame) {
  const std::size_t size = frame.data.size();
  std::uint64_t sum = 0;
  std::uint64_t used = 0;
  for (std::size_t y = 0; y < frame.height; y += kSampleStep) {
    const std::size_t row = y * frame.stride;
    if (row >= size) break;
    for (std::size_t x = 0; x < frame.width; x += kSampleStep) {
      const std::size_t at = row + x * 4;
      if (at + 2 >= size) break;  // the red byte is outside the buffer, and so are those after it
      const std::uint8_t* p = frame.data.data() + at;
      sum += (29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8;
      ++used;
    }
  }
  return used == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(used);
}

std::string describe_background(const core::BackgroundMode& background) {
  struct Words {
    std::string operator()(const core::BackgroundMode::None&) const { return "none"; }
    std::string operator()(const core::BackgroundMode::Blur& b) const {
      return fmt::format("blur {}", b.radius);
    }
    std::string operator()(const core::BackgroundMode::Replace& r) const {
      return fmt::format("replace ({})", r.image_path);
    }
  };
  // The visitor has no catch-all, so a background kind without its own overload here would not
  // compile.
  return std::visit(Words{}, background.value);
}

// The mean mask byte as a share from 0 to 1: the bytes 255, 255, 0, 0 give 510 / 1020 = 0.5. An
// empty mask gives 0 and so avoids a division by zero.
double coverage(const segmentation::Mask& mask) {
  if (mask.data.empty()) return 0;
  // The type of the start value is the type of the sum; a plain 0 would add up in int.
  const std::uint64_t sum = std::accumulate(mask.data.begin(), mask.data.end(), std::uint64_t{0});
  return static_cast<double>(sum) / (static_cast<double>(mask.data.size()) * 255.0);
}

// Brightness is divided by the fixed frame count, so this must be called after exactly that many
// measured frames. Coverage is averaged over the masks made instead: a sum of 7.5 over 30 masks
// reads 25.0%.
std::string stats_line(const Stats& s) {
  const double person = s.masks == 0 ? 0.0 : 100.0 * s.coverage_sum / s.masks;
  return fmt::format(
      "Last {} frames: {}x{}, brightness {:.0f}/255, background {}, masks {}, person {:.1f}% of "
      "the picture, model errors so far {}",
      kStatsFrames, s.width, s.height, s.brightness_sum / kStatsFrames, s.background, s.masks,
      person, s.mask_failures);
}

// Returns nothing when asked to stop, otherwise the sentence that tells why the stream ended. A
// missing person model or face finder is logged and the loop goes on without it.
std::optional<std::string> Job::frame_loop(capture::CameraCapture& camera,
                                           core::VirtualCamera& output) {
  std::unique_ptr<segmentation::person::PersonSegmenter> model;
  if (auto made = devices->person_model()) {
    model = std::move(*made);
  } else {
    log()->warn("No person model for the virtual camera: {}", made.error());
  }
  log()->info("Virtual camera running; person model: {}", model ? "Apple Vision" : "none");
  // The stop may have been asked for while the model was being made.
  if (stop->load()) return std::nullopt;

  std::unique_ptr<segmentation::face::FaceDetector> detector;
  // Set at the first search, whatever comes of it, so a finder that cannot be made is asked for
  // and warned about once per run.
  bool detector_asked = false;
  std::uint32_t received = 0;
  std::uint32_t face_failures = 0;
  std::uint32_t mask_failures = 0;
  std::uint32_t push_failures = 0;
  std::uint32_t measured = 0;
  double brightness_sum = 0;
  std::uint32_t masks = 0;
  double coverage_sum = 0;

  // Runs inside the render, under the engine's lock.
  auto person_mask = [&](const core::VideoFrame& framed) -> engine::MaskSource::Answer {
    // `model` is not null here: the render is given this callback only when there is one.
    auto mask = model->segment_frame(framed, segmentation::person::Quality::Balanced);
    if (!mask) {
      ++mask_failures;
      if (log_worthy(mask_failures)) {
        log()->warn("Person mask failed ({} so far): {}", mask_failures, mask.error().to_string());
      }
      return std::nullopt;
    }
    ++masks;
    coverage_sum += coverage(*mask);
    return std::move(*mask);
  };

  for (;;) {
    auto next = camera.next_frame(timeouts.frame_wait);
    if (!next) return "The camera stopped sending pictures: " + vcam::describe(next.error());
    // No picture within the wait is not an error; control drops to the stop check at the bottom,
    // so a silent camera does not hold up a stop for longer than one wait.
    if (auto& frame = *next) {
      bool auto_frame = false, show_and_tell = false, eye_contact = false;
      float light = 0;
      {
        // The settings are copied and the lock is released before the face search, which would
        // otherwise keep other users of the engine waiting.
        const auto e = engine->lock();
        const auto& settings = e->settings();
        auto_frame = settings.framing.auto_frame;
        show_and_tell = settings.framing.show_and_tell;
        eye_contact = settings.appearance.eye_contact;
        light = settings.appearance.orvanta_light;
      }
      const bool wanted = auto_frame || show_and_tell || eye_contact || light > kLightOff;

      ++received;
      std::optional<segmentation::face::Sighting> sighting;
      // Eye contact needs the eyes of the very frame being rendered, so it searches each one; the
      // other effects make do with every third.
      if (wanted && (eye_contact || received % kSearchEvery == 0)) {
        if (!detector_asked) {
          detector_asked = true;
          if (auto made = devices->face_detector()) {
            detector = std::move(*made);
          } else {
            log()->warn("No face finder for auto-frame: {}", made.error());
          }
        }
        if (detector) {
          if (auto found = detector->detect_frame(*frame, show_and_tell, eye_contact)) {
            sighting = std::move(*found);
          } else {
            ++face_failures;
            if (log_worthy(face_failures)) {
              log()->warn("Face search failed ({} so far): {}", face_failures,
                          found.error().to_string());
            }
          }
        }
      }

      core::VideoFrame rendered;
      {
        const auto e = engine->lock();
        // Observed before the render and under the same lock, so this frame is already drawn with
        // what was found in it.
        if (sighting) e->observe(*sighting, frame->width, frame->height, frame->timestamp);
        const auto [width, height] = e->output_size();
        // Read again for each frame because the settings can change while the camera runs; a wrong
        // size ends the loop before any rendering is done.
        if (width != kWidth || height != kHeight) return output_size_sentence(width, height);
        rendered = model ? e->process_video_with(*frame, person_mask) : e->process_video(*frame);
      }
      // Checks the picture itself, as its size could still differ from the configured one; a
      // picture of another size is not pushed.
      if (rendered.width != kWidth || rendered.height != kHeight) {
        return output_size_sentence(rendered.width, rendered.height);
      }

      // Measures the camera's picture, not the rendered one, so the statistics tell of a dark
      // camera whatever the effects do.
      brightness_sum += brightness(*frame);
      if (++measured == kStatsFrames) {
        std::string background;
        {
          const auto e = engine->lock();
          background = engine->broken() ? "unknown" : describe_background(e->settings().background);
        }
        log()->info("{}", stats_line({frame->width, frame->height, brightness_sum, background,
                                      masks, coverage_sum, mask_failures}));
        // Starts the next window. The mask failures are not reset, because the line reports them
        // as a total so far.
        measured = 0;
        brightness_sum = 0;
        masks = 0;
        coverage_sum = 0;
      }

      // A worker that is stopping leaves the stream to whoever comes next.
      if (!stop->load()) {
        const auto pushed = output.push_frame(rendered);
        if (pushed && *pushed == core::Delivery::Queued) {
          shared->record_sent(generation, Shared::Clock::now());
          // A queued frame ends the run of failures: failed, queued, failed counts as 1, while
          // failed, refused by a full queue, failed counts as 2.
          push_failures = 0;
        } else if (pushed) {
          // The extension is behind and its full queue refused the frame: not sent, but no
          // failure of the camera either, so the run of failures neither grows nor ends.
          shared->record_dropped(generation);
        } else {
          // The reason goes in before the drop is counted, so that a status that counts the
          // drop also tells why.
          auto text = vcam::describe(pushed.error());
          shared->set_last_error(generation, text);
          shared->record_dropped(generation);
          if (++push_failures >= kMaxPushFailures) {
            return "The virtual camera stopped accepting pictures: " + text;
          }
        }
      }
    }
    // Reached with or without a picture, so each turn that does not end in an error looks at the
    // stop flag.
    if (stop->load()) return std::nullopt;
  }
}

}  // namespace orvanta::desktop::pipeline
