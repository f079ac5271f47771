// The synthetic camera's pictures: a person from the shoulders up who sways, bobs and leans before
// a wall (scene.h), drawn into BGRA pixel buffers, and the timer thread that paces them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "orvanta/core/camera_extension.h"
#include "orvanta/platform/core_media.h"

namespace orvanta::platform::sim::capture {

// Draws frame `n` of the scene (the figure before the wall, the counter bar along the bottom) into
// a locked BGRA buffer of width x height with `bytes_per_row`.
void draw_scene(std::uint8_t* base, std::size_t bytes_per_row, std::uint32_t width,
                std::uint32_t height, std::uint64_t n);

// A sample of frame `n` in `pixel_format`, presentation time from the host clock. Only BGRA is
// drawn; any other format stands for the camera's own bi-planar video and carries no picture.
cm::SampleBufferRef scene_sample(std::uint32_t width, std::uint32_t height, std::uint64_t n,
                                 cm::Time duration, std::uint32_t pixel_format);

// The camera's own pixel format, delivered when an output asks for none.
inline constexpr std::uint32_t kNativePixelFormat = core::camera_extension::fourcc("420v");

// Calls `tick(n)` every `period` from its own thread until it is dropped or stopped. The
// schedule is absolute, so a slow tick does not make the rate drift.
class FramePacer {
 public:
  FramePacer(std::chrono::nanoseconds period, std::function<void(std::uint64_t)> tick);
  ~FramePacer();
  FramePacer(const FramePacer&) = delete;
  FramePacer& operator=(const FramePacer&) = delete;

 private:
  void run();

  std::chrono::nanoseconds period_;
  std::function<void(std::uint64_t)> tick_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvanta::platform::sim::capture
