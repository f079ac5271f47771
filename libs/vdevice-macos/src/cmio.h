// The virtual camera's view of the CoreMediaIO object store: typed property reads, finding the
// extension's device and its sink stream, the reader count, and the stream calls with their
// error texts. Every read uses the global scope and the main element.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/core/device.h"
#include "orvanta/platform/cmio.h"

namespace orvanta::vdevice_macos::cmio {

using platform::cmio::ObjectID;
using platform::cmio::PropertySelector;

// The property's array of object ids; empty when either read fails.
std::vector<ObjectID> read_ids(ObjectID object, PropertySelector selector);
// The property's string; none when the read fails or answers a null reference.
std::optional<std::string> read_string(ObjectID object, PropertySelector selector);
// A 4-byte number property; none when the read fails.
std::optional<std::uint32_t> read_u32(ObjectID object, PropertySelector selector);

// The UID is the virtual camera device identifier, ASCII case ignored.
bool is_camera_uid(std::string_view uid);
// A reader-count text: white space (Unicode's) around it, an optional "+", decimal digits, at
// most 2^32 - 1.
std::optional<std::uint32_t> parse_reader_count(std::string_view text);

std::optional<ObjectID> find_device();
std::optional<ObjectID> find_sink_stream(ObjectID device);
std::optional<std::uint32_t> readers(ObjectID device);

core::DeviceResult start_stream(ObjectID device, ObjectID stream);
core::DeviceResult stop_stream(ObjectID device, ObjectID stream);
std::expected<platform::cm::SimpleQueueRef, core::OrvantaError> copy_buffer_queue(ObjectID stream);

}  // namespace orvanta::vdevice_macos::cmio
