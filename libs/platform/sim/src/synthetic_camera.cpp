// The synthetic camera: frames of the scene in pixel buffers, stamped by the host clock and
// paced by a timer thread.
#include "synthetic_camera.h"

#include "scene.h"

namespace orvanta::platform::sim::capture {

void draw_scene(std::uint8_t* base, std::size_t bytes_per_row, std::uint32_t width,
                std::uint32_t height, std::uint64_t n) {
  scene::draw(base, bytes_per_row, width, height, n, true);
}

// A failure at any step gives null. The pixels are drawn and unlocked before the buffer is wrapped
// in a sample, so a receiver never gets a half-drawn frame.
cm::SampleBufferRef scene_sample(std::uint32_t width, std::uint32_t height, std::uint64_t n,
                                 cm::Time duration, std::uint32_t pixel_format) {
  auto made = cv::create_pixel_buffer(width, height, pixel_format);
  if (made.status != cv::kSuccess || !made.value) return nullptr;
  auto& buffer = *made.value;
  if (pixel_format == cv::kPixelFormatBGRA) {
    if (buffer.lock_base_address(false) != cv::kSuccess) return nullptr;
    draw_scene(buffer.base_address(), buffer.bytes_per_row(), width, height, n);
    buffer.unlock_base_address(false);
  }
  auto format = cm::create_video_format_description(made.value);
  if (!format.value) return nullptr;
  // The last time is the decode time, left invalid because the frames are uncompressed.
  const cm::SampleTiming timing{duration, cm::host_time_clock()->now(), cm::Time::invalid()};
  return cm::create_sample_buffer_for_image(made.value, true, format.value, timing).value;
}

// The thread starts inside this initializer list. It is the last member, so the mutex, the
// condition and the stop flag already exist when run() uses them.
FramePacer::FramePacer(std::chrono::nanoseconds period, std::function<void(std::uint64_t)> tick)
    : period_(period), tick_(std::move(tick)), thread_([this] { run(); }) {}

FramePacer::~FramePacer() {
  {
    // Set under the mutex, or run() could miss the wake-up between testing the flag and falling
    // asleep. A tick in progress is finished before join() returns.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void FramePacer::run() {
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t n = 0;; ++n) {
    {
      std::unique_lock lock(mutex_);
      // With a 33 ms period, if tick 0 takes 50 ms, tick 1 runs at once at 50 and tick 2 is back
      // on time at 66.
      if (wake_.wait_until(lock, start + period_ * static_cast<std::int64_t>(n),
                           [&] { return stopping_; })) {
        return;
      }
    }
    tick_(n);
  }
}

}  // namespace orvanta::platform::sim::capture
