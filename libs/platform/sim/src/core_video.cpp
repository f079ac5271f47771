// Pixel buffers and pools in memory.
#include "orvanta/platform/core_video.h"

#include <mutex>
#include <vector>

#include "faults.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/core_video_control.h"
#include "pixel_buffer.h"

namespace orvanta::platform {
namespace sim {
namespace {

// Any format other than the one-component one is taken as four bytes a pixel.
std::size_t bytes_per_pixel(std::uint32_t format) {
  return format == cv::kPixelFormatOneComponent8 ? 1 : 4;
}

// Rounds the row up to a multiple of 64 bytes unless a row length was already given: 100 pixels of
// 4 bytes are 400, (400 + 63) / 64 is 7, and the row is 448 bytes. Readers therefore have to step
// by the row length, not by width times pixel size.
BufferShape padded(BufferShape shape) {
  if (shape.bytes_per_row == 0) {
    shape.bytes_per_row =
        (static_cast<std::size_t>(shape.width) * bytes_per_pixel(shape.pixel_format) + 63) / 64 *
        64;
  }
  return shape;
}

// The shapes scripted for the next buffers that CVPixelBufferCreate and the pools make.
struct Script {
  core_video::BufferScript shape;
  int count = 0;
};
// The mutex guards all the other members; direct creation and pools have separate scripts, so
// neither uses up the other's count.
struct Shapes {
  std::mutex mutex;
  Script created;
  Script pooled;
  std::optional<cv::PoolAttributes> last_pool;
};

// The outer static runs the lambda once, so the reset hook is registered once however often this
// is called. The hook takes this mutex itself, which works because reset() runs hooks after
// letting its own lock go. Zeroing a count is enough to retire a script, since next_shape reads
// the shape only while the count is above zero.
Shapes& shapes() {
  static Shapes* s = [] {
    static Shapes instance;
    on_reset([] {
      std::lock_guard lock(instance.mutex);
      instance.created.count = 0;
      instance.pooled.count = 0;
      instance.last_pool.reset();
    });
    return &instance;
  }();
  return *s;
}

// Uses up one scripted buffer per call. With a count of 2 and a scripted height of 90, two buffers
// asked for at 80 come out 90 high and the third 80.
BufferShape next_shape(Script Shapes::*which, std::uint32_t width, std::uint32_t height,
                       std::uint32_t pixel_format) {
  BufferShape shape{width, height, pixel_format};
  auto& s = shapes();
  std::lock_guard lock(s.mutex);
  auto& script = s.*which;
  if (script.count > 0) {
    --script.count;
    // A scripted row length of 0 leaves the choice to padded(), just as a scripted height of 0
    // keeps the height asked for.
    shape.bytes_per_row = script.shape.bytes_per_row;
    shape.no_memory = script.shape.no_memory;
    if (script.shape.height != 0) shape.height = script.shape.height;
  }
  return shape;
}

}  // namespace

namespace core_video {

void shape_next_buffers(BufferScript script, int count) {
  auto& s = shapes();
  std::lock_guard lock(s.mutex);
  // Replaces whatever was left of an earlier script; scripts do not queue up.
  s.created = {script, count};
}

void shape_next_pool_buffers(BufferScript script, int count) {
  auto& s = shapes();
  std::lock_guard lock(s.mutex);
  s.pooled = {script, count};
}

std::optional<cv::PoolAttributes> last_pool_attributes() {
  auto& s = shapes();
  std::lock_guard lock(s.mutex);
  return s.last_pool;
}

}  // namespace core_video

// bytes_ is sized from the padded shape_, and members are initialised in declaration order, so
// shape_ must be declared before bytes_. With no_memory set the buffer exists but holds no bytes,
// and base_address() then answers null even under a lock.
SimPixelBuffer::SimPixelBuffer(const BufferShape& shape)
    : shape_(padded(shape)),
      bytes_(shape_.no_memory ? 0 : shape_.bytes_per_row * shape_.height, 0) {}

SimPixelBuffer::~SimPixelBuffer() {
  // Takes locks never let go of back out of the shared counter, so that it does not go on counting
  // a buffer that is gone.
  if (shape_.locks_held) *shape_.locks_held -= locks_;
}

CVReturn SimPixelBuffer::lock_base_address(bool) {
  // A scripted failure returns before either counter moves, so a failed lock must not be paired
  // with an unlock.
  if (const auto status = check("CVPixelBufferLockBaseAddress")) return status;
  ++locks_;
  if (shape_.locks_held) ++*shape_.locks_held;
  return cv::kSuccess;
}

CVReturn SimPixelBuffer::unlock_base_address(bool) {
  // Locks may be taken and let go on several threads at once, as the system's may.
  int held = locks_.load();
  // A failed exchange reloads `held`, so the zero test is made again before each try. When two
  // threads let go of one remaining lock, one takes it from 1 to 0 and the other sees 0 and gets
  // the error; a separate test and decrement could reach -1.
  do {
    if (held == 0) return cv::kErrorInvalidArgument;
  } while (!locks_.compare_exchange_weak(held, held - 1));
  if (shape_.locks_held) --*shape_.locks_held;
  return cv::kSuccess;
}

std::uint8_t* SimPixelBuffer::base_address() {
  return locks_ > 0 && !bytes_.empty() ? bytes_.data() : nullptr;
}

}  // namespace sim

namespace cv {
namespace {

// Shared by direct creation and pools, which differ in the call name that is counted and in the
// script used. next_shape comes last, so a scripted failure or a zero size does not use up a
// scripted shape.
Made<PixelBufferRef> make(std::string_view call, std::uint32_t width, std::uint32_t height,
                          std::uint32_t format, sim::Script sim::Shapes::*script) {
  const auto status = sim::check(call);
  if (status == sim::kAnswerMissing) return {kSuccess, nullptr};
  if (status != 0) return {status, nullptr};
  if (width == 0 || height == 0) return {kErrorInvalidArgument, nullptr};
  return {kSuccess,
          std::make_shared<sim::SimPixelBuffer>(sim::next_shape(script, width, height, format))};
}

class SimPool final : public PixelBufferPool {
 public:
  explicit SimPool(const PoolAttributes& a) : attributes_(a) {}
  Made<PixelBufferRef> create_pixel_buffer() override {
    // The casts keep the values because create_pixel_buffer_pool turns away widths and heights of
    // zero or less before a pool is made.
    return make("CVPixelBufferPoolCreatePixelBuffer", static_cast<std::uint32_t>(attributes_.width),
                static_cast<std::uint32_t>(attributes_.height), attributes_.pixel_format,
                &sim::Shapes::pooled);
  }

 private:
  PoolAttributes attributes_;
  sim::LiveCount live_{"pixel_buffer_pool"};
};

}  // namespace

Made<PixelBufferRef> create_pixel_buffer(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t pixel_format) {
  return make("CVPixelBufferCreate", width, height, pixel_format, &sim::Shapes::created);
}

Made<PixelBufferPoolRef> create_pixel_buffer_pool(const PoolAttributes& attributes) {
  const auto status = sim::check("CVPixelBufferPoolCreate");
  if (status == sim::kAnswerMissing) return {kSuccess, nullptr};
  if (status != 0) return {status, nullptr};
  if (attributes.width <= 0 || attributes.height <= 0) return {kErrorInvalidArgument, nullptr};
  {
    // Recorded once the checks have passed, so a refused request leaves the previous attributes in
    // place.
    auto& s = sim::shapes();
    std::lock_guard lock(s.mutex);
    s.last_pool = attributes;
  }
  return {kSuccess, std::make_shared<SimPool>(attributes)};
}

}  // namespace cv
}  // namespace orvanta::platform
