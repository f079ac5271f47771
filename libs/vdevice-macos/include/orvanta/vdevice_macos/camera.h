// The virtual camera device: finds the camera extension's device, opens its input (sink) stream
// and enqueues one sample buffer per frame into that stream's buffer queue.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "orvanta/core/device.h"

namespace orvanta::vdevice_macos {

class MacVirtualCamera final : public core::VirtualCamera {
 public:
  explicit MacVirtualCamera(std::string name);
  // Stops like stop() does; its error has nowhere to go.
  ~MacVirtualCamera() override;
  MacVirtualCamera(const MacVirtualCamera&) = delete;
  MacVirtualCamera& operator=(const MacVirtualCamera&) = delete;

  std::string name() const override;
  // Only 1280 x 720 at 30 fps. A start while running stops the stream and starts afresh.
  core::DeviceResult start(const core::VideoFormat& format) override;
  // A frame that the full queue refused is dropped: no error, but answered as Dropped.
  std::expected<core::Delivery, core::OrvantaError> push_frame(
      const core::VideoFrame& frame) override;
  core::DeviceResult stop() override;
  // Drops the run's queue and pool but leaves the device's stream running.
  void release() override;

  bool running() const { return running_ != nullptr; }

 private:
  struct Running;
  std::string name_;
  std::unique_ptr<Running> running_;
};

}  // namespace orvanta::vdevice_macos
