// Vision on the stand-in: requests answer what the test scripted (a person mask, faces with eye
// regions, hands with joints), or by default what the picture shows of the synthetic camera's
// figure (its silhouette, its face and eyes, no hand); a perform looks at the picture it was
// given (a pixel buffer's rows, a decoded image's pixels) the way the real one must.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "autorelease.h"
#include "faults.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/vision_control.h"
#include "orvanta/platform/vision.h"
#include "pixel_buffer.h"
#include "scene_finder.h"

namespace orvanta::platform::vision {
namespace ctl = sim::vision;
namespace {

// Everything a reset puts back, kept apart from the mutex so that it can be replaced in one
// assignment.
struct Scripts {
  // The transparent comparison lets missing() look up a string_view without building a string.
  std::set<std::string, std::less<>> missing;
  ctl::MaskScript mask;
  // An empty list is not the same as none: it scripts a picture without faces, whatever the pixels
  // show.
  std::optional<std::vector<ctl::FaceScript>> faces;  // none: the faces the picture shows
  std::vector<ctl::HandScript> hands;
  ctl::PerformRecord record;
};

// The mutex guards all the inherited members. It is not recursive, so code that holds it must not
// call missing() or the setters below.
struct World : Scripts {
  std::mutex mutex;
};

// Outside the world's lock: a mask may be released while that lock is held.
std::atomic<int> mask_locks{0};

World& world() {
  static World* w = [] {
    static World instance;
    sim::on_reset([] {
      auto& v = world();
      std::lock_guard lock(v.mutex);
      // Assigns just the Scripts part, leaving the locked mutex untouched. The count of performs
      // starts again from zero with it.
      static_cast<Scripts&>(v) = {};
    });
    return &instance;
  }();
  return *w;
}

// The gates live outside the world's lock: a call waits at one while others go on.
struct Gates {
  // to_hold is how many coming calls will be stopped, waiting how many are stopped now, and
  // releases how often the gate has been opened.
  struct One {
    int to_hold = 0;
    int waiting = 0;
    std::uint64_t releases = 0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::array<One, 2> gates;
};

// A reset opens both gates, so a thread still held by one test does not stay blocked into the
// next.
Gates& gates() {
  static Gates* g = [] {
    static Gates instance;
    sim::on_reset([] {
      ctl::release(ctl::Gate::Creation);
      ctl::release(ctl::Gate::Perform);
    });
    return &instance;
  }();
  return *g;
}

// Blocks the calling thread if the gate has holds left. After hold(Perform, 1) the first perform
// stops here, while a second finds to_hold at 0 and goes on.
void pass(ctl::Gate which) {
  auto& g = gates();
  std::unique_lock lock(g.mutex);
  auto& gate = g.gates[static_cast<std::size_t>(which)];
  if (gate.to_hold <= 0) return;
  --gate.to_hold;
  ++gate.waiting;
  g.changed.notify_all();
  // The waiter compares against the count it saw on arrival. Waiting for to_hold to change would
  // not do, as a new hold() right after a release() could trap a thread that was already let go.
  const auto released = gate.releases;
  g.changed.wait(lock, [&] { return gate.releases != released; });
  --gate.waiting;
  g.changed.notify_all();
}

Error error_for(std::int64_t code) {
  return {std::string(kErrorDomain), code, ctl::perform_error_text(code)};
}

// Scales the longer side to the level's size and keeps the picture's shape: 1280 x 720 at Balanced
// has scale 0.4 and gives 512 x 288. Neither side falls below 1, so a 10000 x 10 picture still has
// a mask row.
std::pair<std::uint32_t, std::uint32_t> vision_mask_size(std::uint32_t w, std::uint32_t h,
                                                         QualityLevel level) {
  const std::uint32_t side = level == QualityLevel::Accurate   ? 1024
                             : level == QualityLevel::Balanced ? 512
                                                               : 256;
  if (w == 0 || h == 0) return {side, side};
  const double scale = static_cast<double>(side) / std::max(w, h);
  return {std::max<std::uint32_t>(1, static_cast<std::uint32_t>(w * scale + 0.5)),
          std::max<std::uint32_t>(1, static_cast<std::uint32_t>(h * scale + 0.5))};
}

// Size, row length and bytes each come from the script if given, and otherwise from the picture.
// Setting just one of width and height still takes both from the script.
cv::PixelBufferRef make_mask(const ctl::MaskScript& script, const sim::scene::View& picture,
                             QualityLevel level) {
  auto [w, h] = script.width || script.height
                    ? std::pair{script.width, script.height}
                    : vision_mask_size(picture.width, picture.height, level);
  // Rows are padded to a multiple of 64 bytes, so a mask 300 wide has rows of 320. Readers must
  // step by the row length, not the width.
  const std::size_t row = script.bytes_per_row ? script.bytes_per_row : (w + 63) / 64 * 64;
  auto buffer = std::make_shared<sim::SimPixelBuffer>(
      sim::BufferShape{w, h, script.pixel_format, row, script.no_memory, &mask_locks});
  auto& bytes = buffer->bytes();
  if (bytes.empty()) return buffer;
  // With no scripted bytes the mask is the silhouette found in the picture, or zeros if there are
  // no pixels to look at.
  if (script.bytes.empty()) {
    sim::scene::figure_mask(picture, bytes, w, h, row);
    return buffer;
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    // Scripted bytes are packed w to a row, while the buffer's rows may be longer or shorter.
    // Columns beyond a short row are dropped, and pixels beyond the end of the script become 0.
    for (std::uint32_t x = 0; x < w && x < row; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * row + x;
      if (at >= bytes.size()) break;
      const std::size_t from = static_cast<std::size_t>(y) * w + x;
      bytes[at] = from < script.bytes.size() ? script.bytes[from] : 0;
    }
  }
  return buffer;
}

// The results are none before the first perform and after a failed one. The handler writes them
// directly, which is why they are public.
class PersonRequest final : public GeneratePersonSegmentationRequest {
 public:
  void set_quality_level(QualityLevel level) override {
    sim::check("VNGeneratePersonSegmentationRequest.setQualityLevel");
    level_ = level;
  }
  QualityLevel quality_level() const override { return level_; }
  void set_output_pixel_format(std::uint32_t pixel_format) override { format_ = pixel_format; }
  std::optional<std::vector<PixelBufferObservation>> results() const override { return results_; }

  std::uint32_t output_format() const { return format_; }
  std::optional<std::vector<PixelBufferObservation>> results_;

 private:
  QualityLevel level_ = QualityLevel::Balanced;  // Vision's default
  std::uint32_t format_ = cv::kPixelFormatOneComponent8;
  sim::LiveCount live_{"vision_request"};
};

class Region final : public FaceLandmarkRegion2D {
 public:
  // A script may give a point count that differs from the number of points, so point_count() and
  // the span's size need not agree here.
  explicit Region(const ctl::RegionScript& s)
      : points_(s.points), count_(s.point_count.value_or(s.points.size())) {}
  explicit Region(std::vector<Point> points) : points_(std::move(points)), count_(points_.size()) {}
  std::size_t point_count() const override { return count_; }
  std::span<const Point> normalized_points() const override { return points_; }

 private:
  // Must stay declared before the count: the second constructor moves the points in first and then
  // reads the size from this member.
  std::vector<Point> points_;
  std::size_t count_;
};

std::vector<FaceObservation> face_results(const std::vector<ctl::FaceScript>& faces,
                                          bool landmarks) {
  std::vector<FaceObservation> out;
  for (const auto& f : faces) {
    FaceObservation o{f.confidence, f.box, std::nullopt};
    // Landmarks appear when both the request asks for them and the script has them. An eye the
    // script leaves out stays a null region.
    if (landmarks && f.has_landmarks) {
      FaceLandmarks2D l;
      if (f.left_eye) l.left_eye = std::make_shared<Region>(*f.left_eye);
      if (f.right_eye) l.right_eye = std::make_shared<Region>(*f.right_eye);
      o.landmarks = std::move(l);
    }
    out.push_back(std::move(o));
  }
  return out;
}

// What the real one answers for the figure's face: its box and, with landmarks, its eyes'
// outlines, each point a share of the box with the origin at the bottom-left. Vision names the
// eyes as the person's own, so the left eye is the one on the picture's right.
std::vector<FaceObservation> scene_results(const sim::scene::View& picture, bool landmarks) {
  const auto face = sim::scene::find_face(picture);
  if (!face) return {};
  const double w = picture.width;
  const double h = picture.height;
  // Picture rows count down and Vision's count up, so the box's y comes from the face's bottom. In
  // 1280 x 720, a face from (480, 180) to (800, 540) gives x 0.375, y 0.25, width 0.25 and height
  // 0.5.
  const Rect box{face->left / w, 1 - face->bottom / h, (face->right - face->left) / w,
                 (face->bottom - face->top) / h};
  FaceObservation o{0.97f, box, std::nullopt};
  if (landmarks) {
    const auto region = [&](const std::optional<sim::scene::Outline>& eye) {
      FaceLandmarkRegion2DRef out;
      if (!eye) return out;
      std::vector<Point> points;
      for (const auto& p : *eye) {
        // For that same box, the picture point (560, 324) becomes (0.25, 0.6). The divisors are
        // not zero, because find_face() refuses a face only a few samples wide or high.
        points.push_back({(p.x / w - box.x) / box.width, (1 - p.y / h - box.y) / box.height});
      }
      out = std::make_shared<Region>(std::move(points));
      return out;
    };
    o.landmarks = FaceLandmarks2D{region(face->picture_right_eye), region(face->picture_left_eye)};
  }
  return {o};
}

// The two face requests differ only in whether their observations carry landmarks.
template <typename Base>
class FaceRequest final : public Base {
 public:
  std::optional<std::vector<FaceObservation>> results() const override { return results_; }
  std::optional<std::vector<FaceObservation>> results_;

 private:
  sim::LiveCount live_{"vision_request"};
};
using FacesRequest = FaceRequest<DetectFaceRectanglesRequest>;
using LandmarksRequest = FaceRequest<DetectFaceLandmarksRequest>;

// Holds its own copy of the script, so an observation a caller keeps is not changed by a later
// set_hands().
class Hand final : public HumanHandPoseObservation {
 public:
  explicit Hand(ctl::HandScript s) : script_(std::move(s)) {}
  float confidence() const override { return script_.confidence; }
  std::expected<RecognizedPoint, Error> recognized_point(HandJoint joint) const override {
    // The first entry for a joint wins if the script lists it twice.
    for (const auto& j : script_.joints) {
      if (j.joint == joint) return RecognizedPoint{j.location, j.confidence};
    }
    return std::unexpected(error_for(3));  // the joint was not recognized
  }

 private:
  ctl::HandScript script_;
};

class HandsRequest final : public DetectHumanHandPoseRequest {
 public:
  void set_maximum_hand_count(std::size_t count) override { max_ = count; }
  std::optional<std::vector<HumanHandPoseObservationRef>> results() const override {
    return results_;
  }
  std::size_t maximum() const { return max_; }
  std::optional<std::vector<HumanHandPoseObservationRef>> results_;

 private:
  // Vision's own default as well.
  std::size_t max_ = 2;
  sim::LiveCount live_{"vision_request"};
};

// What a perform is given to look at: a pixel buffer's rows copied out, or a decoded image.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool pixel_buffer = false;
  std::vector<std::uint8_t> bgra;
  image_io::ImageRef image;
};

// The pixels to look for the figure in; a picture without complete rows shows nothing.
sim::scene::View view_of(const Picture& picture, const std::vector<std::uint8_t>& bgra) {
  if (!picture.image) {
    const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
    // An empty view has a null base, for which find_face() answers none and figure_mask() writes
    // zeros.
    if (bgra.size() < row * picture.height) return {};
    return {bgra.data(), row, picture.width, picture.height, 2, 1, 0};
  }
  const auto rgba = picture.image->rgba();
  const std::size_t row = picture.image->bytes_per_row();
  if (row < static_cast<std::size_t>(picture.width) * 4 || rgba.size() < row * picture.height) {
    return {};
  }
  return {rgba.data(), row, picture.width, picture.height, 0, 1, 2};
}

// A perform leaves working objects of its own in the caller's autorelease pool, as the real
// framework does; they are counted, so a caller without a pool shows them piling up.
void leave_temporaries() {
  sim::autorelease(std::make_shared<const sim::LiveCount>("autoreleased_object"));
}

// Both performs check their input, turn it into a Picture and hand it to run(). Input that is
// refused never reaches the gate or the perform record.
class Handler final : public SequenceRequestHandler {
 public:
  std::expected<void, Error> perform(std::span<Request* const> requests,
                                     const image_io::ImageRef& image) override {
    leave_temporaries();
    if (!image) return fail(requests, 14);  // an invalid argument
    return run(requests, {image->width(), image->height(), false, {}, image});
  }

  std::expected<void, Error> perform(std::span<Request* const> requests,
                                     const cv::PixelBufferRef& buffer) override {
    leave_temporaries();
    if (!buffer) return fail(requests, 14);
    Picture picture{buffer->width(), buffer->height(), true, {}, nullptr};
    // Vision reads the buffer under a read-only lock of its own.
    if (buffer->lock_base_address(true) != cv::kSuccess) return fail(requests, 13);
    const std::uint8_t* base = buffer->base_address();
    const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
    if (base == nullptr || buffer->pixel_format() != cv::kPixelFormatBGRA ||
        buffer->bytes_per_row() < row) {
      // Every way out after the lock succeeded must unlock, this early one included.
      buffer->unlock_base_address(true);
      return fail(requests, 13);  // an invalid image
    }
    picture.bgra.resize(row * picture.height);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
      // Copies just the pixels of each row, so the copy is tightly packed even when the buffer's
      // rows carry padding.
      std::memcpy(picture.bgra.data() + y * row, base + y * buffer->bytes_per_row(), row);
    }
    // Unlocked before run(), which may wait at the gate for a long time; the buffer is not kept
    // locked meanwhile.
    buffer->unlock_base_address(true);
    return run(requests, std::move(picture));
  }

 private:
  std::expected<void, Error> fail(std::span<Request* const> requests, std::int64_t code) {
    clear(requests);
    return std::unexpected(error_for(code));
  }

  // Removes what an earlier perform left in the requests, so that a caller who reuses them cannot
  // take old results for new ones after a failure.
  static void clear(std::span<Request* const> requests) {
    for (auto* r : requests) {
      if (auto* p = dynamic_cast<PersonRequest*>(r)) p->results_.reset();
      if (auto* f = dynamic_cast<FacesRequest*>(r)) f->results_.reset();
      if (auto* l = dynamic_cast<LandmarksRequest*>(r)) l->results_.reset();
      if (auto* h = dynamic_cast<HandsRequest*>(r)) h->results_.reset();
    }
  }

  std::expected<void, Error> run(std::span<Request* const> requests, Picture picture) {
    // Waits before taking the world's lock, so a test can still change the scripts or read the
    // last record while a perform is held.
    pass(ctl::Gate::Perform);
    const auto status = sim::check("VNSequenceRequestHandler.perform");
    // Thrown before anything is recorded, and the requests keep their earlier results. The other
    // failure codes below are recorded and clear the results.
    if (status == ctl::kRaiseException) {
      throw std::runtime_error("the analysis framework raised an exception");
    }
    auto& w = world();
    std::lock_guard lock(w.mutex);
    ctl::PerformRecord record;
    // The new record replaces the whole old one, so the running count has to be carried over.
    record.performs = w.record.performs + 1;
    record.on_pixel_buffer = picture.pixel_buffer;
    record.width = picture.width;
    record.height = picture.height;
    record.bgra = std::move(picture.bgra);
    for (auto* r : requests) {
      if (auto* p = dynamic_cast<PersonRequest*>(r)) {
        record.requests.emplace_back("VNGeneratePersonSegmentationRequest");
        record.quality = p->quality_level();
      } else if (dynamic_cast<FacesRequest*>(r)) {
        record.requests.emplace_back("VNDetectFaceRectanglesRequest");
      } else if (dynamic_cast<LandmarksRequest*>(r)) {
        record.requests.emplace_back("VNDetectFaceLandmarksRequest");
      } else if (auto* h = dynamic_cast<HandsRequest*>(r)) {
        record.requests.emplace_back("VNDetectHumanHandPoseRequest");
        record.maximum_hand_count = h->maximum();
      }
    }
    w.record = std::move(record);
    // The bytes have just moved into the record, so the view points there. The world's lock, held
    // to the end, keeps them in place while the requests are answered.
    auto view = view_of(picture, w.record.bgra);
    view.width = picture.width;  // the size Vision's own mask follows, pixels or not
    view.height = picture.height;
    if (status != 0) {
      clear(requests);
      return std::unexpected(error_for(status));
    }
    for (auto* r : requests) {
      if (auto* p = dynamic_cast<PersonRequest*>(r)) {
        switch (w.mask.results) {
          case ctl::MaskScript::Results::None:
            p->results_.reset();
            break;
          case ctl::MaskScript::Results::Empty:
            // Present but empty: the perform worked and found no mask, unlike the case above,
            // which leaves no results at all.
            p->results_.emplace();
            break;
          case ctl::MaskScript::Results::Masks: {
            // A copy, because the format may be changed below and the script must serve later
            // performs unchanged.
            auto script = w.mask;
            // The format the caller asked for applies when the script kept the one-component
            // default. A script that names another format wins, so a test can deliver a format
            // that was not requested.
            if (p->output_format() != cv::kPixelFormatOneComponent8 &&
                script.pixel_format == cv::kPixelFormatOneComponent8) {
              script.pixel_format = p->output_format();
            }
            p->results_.emplace();
            p->results_->push_back({1.0f, make_mask(script, view, p->quality_level())});
            break;
          }
        }
      } else if (auto* f = dynamic_cast<FacesRequest*>(r)) {
        f->results_ = w.faces ? face_results(*w.faces, false) : scene_results(view, false);
      } else if (auto* l = dynamic_cast<LandmarksRequest*>(r)) {
        l->results_ = w.faces ? face_results(*w.faces, true) : scene_results(view, true);
      } else if (auto* h = dynamic_cast<HandsRequest*>(r)) {
        h->results_.emplace();
        for (const auto& hand : w.hands) {
          // Hands beyond the request's maximum are left out in script order. A maximum of 0 gives
          // an empty list, not none.
          if (h->results_->size() >= h->maximum()) break;
          h->results_->push_back(std::make_shared<Hand>(hand));
        }
      }
    }
    return {};
  }

  sim::LiveCount live_{"sequence_request_handler"};
};

bool missing(std::string_view name) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  return w.missing.contains(name);
}

}  // namespace

bool class_exists(std::string_view name) {
  sim::check("NSClassFromString");
  return !missing(name);
}

std::shared_ptr<GeneratePersonSegmentationRequest> make_person_segmentation_request() {
  if (missing("VNGeneratePersonSegmentationRequest")) return nullptr;
  return std::make_shared<PersonRequest>();
}

std::shared_ptr<DetectFaceRectanglesRequest> make_face_rectangles_request() {
  if (missing("VNDetectFaceRectanglesRequest")) return nullptr;
  return std::make_shared<FacesRequest>();
}

std::shared_ptr<DetectFaceLandmarksRequest> make_face_landmarks_request() {
  if (missing("VNDetectFaceLandmarksRequest")) return nullptr;
  return std::make_shared<LandmarksRequest>();
}

std::shared_ptr<DetectHumanHandPoseRequest> make_hand_pose_request() {
  if (missing("VNDetectHumanHandPoseRequest")) return nullptr;
  return std::make_shared<HandsRequest>();
}

// Waits at the creation gate on the calling thread, so a test can make setting up a handler slow.
std::unique_ptr<SequenceRequestHandler> make_sequence_request_handler() {
  pass(ctl::Gate::Creation);
  return std::make_unique<Handler>();
}

}  // namespace orvanta::platform::vision

namespace orvanta::platform::sim::vision {

using platform::vision::gates;
using platform::vision::world;

// Sets the number of calls to stop rather than adding to it. Threads already waiting stay there,
// even with a count of 0.
void hold(Gate gate, int count) {
  auto& g = gates();
  const std::lock_guard lock(g.mutex);
  g.gates[static_cast<std::size_t>(gate)].to_hold = count;
}

// Lets every waiting thread go and cancels the holds not yet used, so later calls pass until the
// next hold().
void release(Gate gate) {
  auto& g = gates();
  const std::lock_guard lock(g.mutex);
  auto& one = g.gates[static_cast<std::size_t>(gate)];
  one.to_hold = 0;
  ++one.releases;
  g.changed.notify_all();
}

// Lets a test wait until a call has really reached the gate. After a release() the number falls as
// each thread wakes, not at once.
int held(Gate gate) {
  auto& g = gates();
  const std::lock_guard lock(g.mutex);
  return g.gates[static_cast<std::size_t>(gate)].waiting;
}

// Replaces the whole set, so an empty list makes every class available again.
void set_missing_classes(std::vector<std::string> names) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.missing = {names.begin(), names.end()};
}

void set_mask(MaskScript script) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.mask = std::move(script);
}

// From here on the picture's own face is ignored, even when the list is empty. A reset brings it
// back.
void set_faces(std::vector<FaceScript> faces) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.faces = std::move(faces);
}

void set_hands(std::vector<HandScript> hands) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.hands = std::move(hands);
}

// Returns a copy, pixels included, so a later perform does not change what the test is looking at.
PerformRecord last_perform() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  return w.record;
}

int mask_locks_held() {
  return platform::vision::mask_locks.load();
}

std::string perform_error_text(std::int64_t code) {
  return "The operation couldn\u2019t be completed. (" +
         std::string(platform::vision::kErrorDomain) + " error " + std::to_string(code) + ".)";
}

}  // namespace orvanta::platform::sim::vision
