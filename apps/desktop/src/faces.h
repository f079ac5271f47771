// The face and eye-map services for the page's preview: each instance has one "face-vision"
// worker that owns a face detector; one job at a time, a second request refused at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/engine/eyecontact.h"
#include "orvanta/segmentation/face.h"
#include "orvanta/shell/app.h"

namespace orvanta::desktop::faces {

namespace face = orvanta::segmentation::face;

using Model = std::unique_ptr<face::FaceDetector>;
// A detector, or the display text of why none could be made.
using Factory = std::function<std::expected<Model, std::string>()>;

enum class Kind : std::uint8_t { Faces = 0, FacesAndHands = 1, EyeMaps = 2 };

// A worker's answer: a sighting, or the bytes of an eye-map reply.
using Output = std::variant<face::Sighting, std::vector<std::uint8_t>>;

inline constexpr std::string_view kUnavailable = "Face finding is not available on this Mac";
inline constexpr std::string_view kBadSize = "The picture is empty or too large";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kNotRunning = "The face finder is not running";
inline constexpr std::string_view kTimedOut = "Face search timed out";
inline constexpr std::string_view kUnexpected = "unexpected answer";
inline constexpr std::string_view kRestarted = "The face finder stopped; it was restarted";
inline constexpr std::string_view kFacesNeedJpeg = "detect_faces needs a JPEG body";
inline constexpr std::string_view kEyesNeedJpeg = "eye_contact_maps needs a JPEG body";

// The largest picture a request may carry (4 MiB).
inline constexpr std::size_t kMaxPictureBytes = 4'194'304;

struct Timeouts {
  std::chrono::milliseconds ready{2000};  // the worker's report of a working detector
  std::chrono::milliseconds reply{2000};  // one job's answer
};

class Faces {
 public:
  // Over the system's face detector. Blocks for at most `timeouts.ready`; never fails.
  static Faces create(Timeouts timeouts = {});
  static Faces with_factory(Factory factory, Timeouts timeouts = {});

  // Admission (availability, the picture's size, busy), the hand-over and the bounded wait.
  std::expected<Output, std::string> run(std::vector<std::uint8_t> picture, Kind kind,
                                         bool eyes) const;
  std::expected<face::Sighting, std::string> submit(std::vector<std::uint8_t> picture, bool hands,
                                                    bool eyes) const;
  std::expected<std::vector<std::uint8_t>, std::string> submit_eyes(
      std::vector<std::uint8_t> picture) const;

  bool available() const;
  // Whether a job is in the worker (from its acceptance until the worker finished it).
  bool busy() const;

 private:
  struct Shared;
  explicit Faces(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  std::shared_ptr<Shared> s_;
};

// The second instance, for eye maps, under a type of its own beside `Faces` in the registry.
struct EyeFinder {
  Faces faces;
};

// (hands, eyes): whether the comma-separated items, trimmed, name "hands" and "eyes" exactly.
std::pair<bool, bool> want_from(std::string_view value);

// The `want` header as detect_faces reads it: its value when made only of visible ASCII and
// tabs, otherwise (absent, or any other byte) the empty text.
std::string_view want_header(const std::string* value);

// Floats per eye in the eye-map reply: crop top, left, height, width, mirrored, then per map
// cell displacement x, displacement y and keep share.
inline constexpr std::size_t kFloatsPerEye = 5 + engine::gaze::kCells * 3;

// The eye-map reply: little-endian floats width, height, eye count (0 or 2), then each plan.
std::vector<std::uint8_t> write_eye_maps(std::uint32_t width, std::uint32_t height,
                                         const std::array<engine::eyecontact::EyePlan, 2>* plans);

// The eye maps of a picture: decoded (shrunk into 1920 x 1080), its biggest eye pair through the
// engine's gates and plans. No usable pair is not an error: the reply then has no eyes.
std::expected<std::vector<std::uint8_t>, std::string> eye_maps(
    face::FaceDetector& detector, std::span<const std::uint8_t> picture);
std::expected<std::vector<std::uint8_t>, std::string> eye_maps(
    face::FaceDetector& detector, std::span<const std::uint8_t> picture,
    std::array<engine::eyecontact::Scratch, 2>& scratch);

// The command bodies.
void faces_available_command(const shell::App& app, shell::Invoke& call);
void detect_faces_command(const shell::App& app, shell::Invoke& call);
void eye_contact_maps_command(const shell::App& app, shell::Invoke& call);

}  // namespace orvanta::desktop::faces
