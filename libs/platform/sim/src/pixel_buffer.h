// Inside the stand-in: the one in-memory pixel buffer that every stand-in hands out (camera
// frames, pool buffers, Vision's masks).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "faults.h"
#include "orvanta/platform/core_video.h"

namespace orvanta::platform::sim {

struct BufferShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = cv::kPixelFormatBGRA;
  // Bytes per row; 0 pads each row to 64 bytes as real pixel buffers often do, so an adapter
  // that assumes packed rows shows its fault here too.
  std::size_t bytes_per_row = 0;
  bool no_memory = false;  // the base address stays null even while locked
  // Counts this buffer's locks while they are held, for tests that look for a lock left behind.
  std::atomic<int>* locks_held = nullptr;
};

class SimPixelBuffer final : public cv::PixelBuffer {
 public:
  explicit SimPixelBuffer(const BufferShape& shape);
  ~SimPixelBuffer() override;
  SimPixelBuffer(const SimPixelBuffer&) = delete;
  SimPixelBuffer& operator=(const SimPixelBuffer&) = delete;

  std::uint32_t width() const override { return shape_.width; }
  std::uint32_t height() const override { return shape_.height; }
  std::uint32_t pixel_format() const override { return shape_.pixel_format; }
  std::size_t bytes_per_row() const override { return shape_.bytes_per_row; }
  std::size_t data_size() const override { return bytes_.size(); }
  CVReturn lock_base_address(bool read_only) override;
  CVReturn unlock_base_address(bool read_only) override;
  std::uint8_t* base_address() override;

  // The stand-in's own access to the pixels, lock or no lock.
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  BufferShape shape_;
  std::vector<std::uint8_t> bytes_;
  std::atomic<int> locks_{0};
  LiveCount live_{"pixel_buffer"};
};

}  // namespace orvanta::platform::sim
