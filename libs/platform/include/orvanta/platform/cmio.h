// The CoreMediaIO object store as the virtual-camera adapter uses it: the system object's device
// list, property reads by selector, scope and element, starting and stopping a device's stream,
// and the stream's buffer queue (a bounded queue of sample buffers that the camera extension
// empties). String properties hand out an owned string reference that the reader releases.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/core/camera_extension.h"
#include "orvanta/platform/core_media.h"
#include "orvanta/platform/status.h"

namespace orvanta::platform::cf {

// An owned reference to an immutable string (8 bytes, as a property read writes it); 0 is null.
enum class StringRef : std::uint64_t { null = 0 };

// The text as UTF-8; none for a null or already released reference.
std::optional<std::string> string_utf8(StringRef string);

// Gives the reference back; every non-null reference a read handed out is released exactly once.
void release(StringRef string);

}  // namespace orvanta::platform::cf

namespace orvanta::platform::cm {

inline constexpr OSStatus kSimpleQueueErrorRequiredParameterMissing = -12771;
inline constexpr OSStatus kSimpleQueueErrorQueueIsFull = core::camera_extension::kQueueFullStatus;

// A bounded first-in first-out queue of sample buffers shared by two sides: one enqueues, the
// other dequeues. A copy of the pointer is a retain.
class SimpleQueue {
 public:
  virtual ~SimpleQueue() = default;
  // On success the queue holds the sample; a full queue answers kSimpleQueueErrorQueueIsFull and
  // holds nothing.
  virtual OSStatus enqueue(SampleBufferRef sample) = 0;
  // The oldest sample, or empty when the queue is empty.
  virtual SampleBufferRef dequeue() = 0;
  virtual std::int32_t count() const = 0;
  virtual std::int32_t capacity() const = 0;
};

using SimpleQueueRef = std::shared_ptr<SimpleQueue>;

}  // namespace orvanta::platform::cm

namespace orvanta::platform::cmio {

using core::camera_extension::fourcc;

using ObjectID = std::uint32_t;
inline constexpr ObjectID kObjectUnknown = 0;
inline constexpr ObjectID kSystemObject = 1;

using PropertySelector = std::uint32_t;
using PropertyScope = std::uint32_t;
using PropertyElement = std::uint32_t;

inline constexpr PropertyScope kScopeGlobal = fourcc("glob");
inline constexpr PropertyElement kElementMain = 0;

inline constexpr PropertySelector kHardwarePropertyDevices = fourcc("dev#");
inline constexpr PropertySelector kDevicePropertyDeviceUID = fourcc("uid ");
inline constexpr PropertySelector kDevicePropertyStreams = fourcc("stm#");
inline constexpr PropertySelector kObjectPropertyName = fourcc("lnam");
inline constexpr PropertySelector kStreamPropertyDirection = fourcc("sdir");

struct PropertyAddress {
  PropertySelector selector = 0;
  PropertyScope scope = kScopeGlobal;
  PropertyElement element = kElementMain;
};

// Statuses of the object store.
inline constexpr OSStatus kHardwareNotRunningError = static_cast<OSStatus>(fourcc("stop"));
inline constexpr OSStatus kHardwareUnspecifiedError = static_cast<OSStatus>(fourcc("what"));
inline constexpr OSStatus kHardwareUnknownPropertyError = static_cast<OSStatus>(fourcc("who?"));
inline constexpr OSStatus kHardwareBadPropertySizeError = static_cast<OSStatus>(fourcc("!siz"));
inline constexpr OSStatus kHardwareIllegalOperationError = static_cast<OSStatus>(fourcc("nope"));
inline constexpr OSStatus kHardwareBadObjectError = static_cast<OSStatus>(fourcc("!obj"));
inline constexpr OSStatus kHardwareBadDeviceError = static_cast<OSStatus>(fourcc("!dev"));
inline constexpr OSStatus kHardwareBadStreamError = static_cast<OSStatus>(fourcc("!str"));

// How many bytes the property's value takes.
OSStatus object_get_property_data_size(ObjectID object, const PropertyAddress& address,
                                       std::uint32_t& data_size);

// Writes at most `data_size` bytes of the value into `data` and their count into `data_used`.
// Arrays of object ids are written whole ids only; a string is one cf::StringRef (8 bytes) that
// the caller owns; a number is its 4 bytes.
OSStatus object_get_property_data(ObjectID object, const PropertyAddress& address,
                                  std::uint32_t data_size, std::uint32_t& data_used, void* data);

OSStatus device_start_stream(ObjectID device, ObjectID stream);
OSStatus device_stop_stream(ObjectID device, ObjectID stream);

// Called when the other side alters the queue (for example after it dequeued a sample).
using StreamQueueAlteredProc = void (*)(ObjectID stream, void* token, void* refcon);

// The stream's buffer queue, retained for the caller in `queue` (empty on failure).
OSStatus stream_copy_buffer_queue(ObjectID stream, StreamQueueAlteredProc altered, void* refcon,
                                  cm::SimpleQueueRef& queue);

}  // namespace orvanta::platform::cmio
