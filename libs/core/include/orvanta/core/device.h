// The virtual-camera interface: the sink that publishes frames as the system camera.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "orvanta/core/error.h"
#include "orvanta/core/frame.h"

namespace orvanta::core {

struct VideoFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool operator==(const VideoFormat&) const = default;
};

using DeviceResult = std::expected<void, OrvantaError>;

// What became of a frame the virtual camera took: queued for the meeting apps, or dropped because
// the extension is behind (no error: the next frame may well go through, but it was not sent).
enum class Delivery { Queued, Dropped };

class VirtualCamera {
 public:
  virtual ~VirtualCamera() = default;
  // The display name given when the camera object was made.
  virtual std::string name() const = 0;
  // Connects to the device and prepares to send.
  virtual DeviceResult start(const VideoFormat& format) = 0;
  // Queues one frame for the meeting apps.
  virtual std::expected<Delivery, OrvantaError> push_frame(const VideoFrame& frame) = 0;
  virtual DeviceResult stop() = 0;
  // Lets go of the device without stopping its stream, for an object that a newer one has taken
  // the stream over from: afterwards this one is not running, and dropping it stops nothing.
  virtual void release() = 0;
};

}  // namespace orvanta::core
