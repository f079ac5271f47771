#include "synthetic_camera.h"

#include <cmath>

namespace orvanta::platform::sim::capture {

void draw_scene(std::uint8_t* base, std::size_t bytes_per_row, std::uint32_t width,
                std::uint32_t height, std::uint64_t n) {
  if (base == nullptr || width == 0 || height == 0 ||
      bytes_per_row < static_cast<std::size_t>(width) * 4) {
    return;
  }
  // A slowly drifting colour field with a bright disc on a Lissajous path, and a bar along the
  // bottom whose length counts the frames: motion, colour and a frame counter in one picture.
  const double t = static_cast<double>(n) / 30.0;
  const double cx = width * (0.5 + 0.3 * std::sin(t * 0.9));
  const double cy = height * (0.5 + 0.25 * std::sin(t * 1.3 + 1.0));
  const double r = height / 6.0;
  const auto shift = static_cast<std::uint32_t>(n * 2);
  const std::uint32_t bar_top = height - std::max<std::uint32_t>(height / 36, 1);
  const std::uint32_t bar_end = static_cast<std::uint32_t>((n % 300) * width / 300);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = base + static_cast<std::size_t>(y) * bytes_per_row;
    const double dy = y - cy;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      const double dx = x - cx;
      if (y >= bar_top && x < bar_end) {
        p[0] = 40, p[1] = 200, p[2] = 40;
      } else if (dx * dx + dy * dy <= r * r) {
        p[0] = 235, p[1] = 235, p[2] = 235;
      } else {
        p[0] = static_cast<std::uint8_t>((x * 255 / width + shift) & 0xff);
        p[1] = static_cast<std::uint8_t>(y * 255 / height);
        p[2] = static_cast<std::uint8_t>((shift / 2 + 64) & 0xff);
      }
      p[3] = 255;
    }
  }
}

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
  const cm::SampleTiming timing{duration, cm::host_time_clock()->now(), cm::Time::invalid()};
  return cm::create_sample_buffer_for_image(made.value, true, format.value, timing).value;
}

FramePacer::FramePacer(std::chrono::nanoseconds period, std::function<void(std::uint64_t)> tick)
    : period_(period), tick_(std::move(tick)), thread_([this] { run(); }) {}

FramePacer::~FramePacer() {
  {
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
      if (wake_.wait_until(lock, start + period_ * static_cast<std::int64_t>(n),
                           [&] { return stopping_; })) {
        return;
      }
    }
    tick_(n);
  }
}

}  // namespace orvanta::platform::sim::capture
