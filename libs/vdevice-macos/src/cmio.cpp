/*
 * Turns raw CoreMediaIO property reads into ids, strings and numbers, and uses them to walk from
 * the system object to the camera device and on to its sink stream. A failed read becomes an empty
 * list or no value, so a search passes over an object it cannot read. The stream calls turn a
 * non-zero status into an error that names the step. Nothing is cached: each call asks the system
 * again.
 */
#include "cmio.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "orvanta/core/camera_extension.h"
#include "status_text.h"

namespace orvanta::vdevice_macos::cmio {
namespace pc = platform::cmio;
namespace cam = core::camera_extension;

namespace {

constexpr pc::PropertyAddress address(PropertySelector selector) {
  return {selector, pc::kScopeGlobal, pc::kElementMain};
}

// White space as Unicode counts it, in UTF-8 (the text comes from a CFString): the ASCII six,
// next line, the no-break spaces, the typographic spaces, the line and paragraph separators and
// the ideographic space.
constexpr std::string_view kWhiteSpace[] = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Removes whole UTF-8 sequences from both ends and repeats until a pass removes nothing, because
// one removal can expose a character that stands earlier in the table. For " \t 5" the first pass
// takes the space and the tab, the second takes the next space, and the third finds nothing and
// ends the loop.
std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const auto space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// Gives a string reference back to the system when the reader is done with it.
struct StringRelease {
  // The pointer leads to a local variable in read_string, so the string reference is given back
  // but no memory is deleted.
  void operator()(const platform::cf::StringRef* ref) const { platform::cf::release(*ref); }
};

}  // namespace

std::vector<ObjectID> read_ids(ObjectID object, PropertySelector selector) {
  const auto where = address(selector);
  std::uint32_t size = 0;
  if (pc::object_get_property_data_size(object, where, size) != platform::kNoErr) return {};
  // Counts whole ids: 12 bytes make room for three 4-byte ids, and a partial one at the end would
  // be left out.
  std::vector<ObjectID> ids(size / sizeof(ObjectID), 0);
  if (ids.empty()) return {};
  std::uint32_t used = 0;
  const auto bytes = static_cast<std::uint32_t>(ids.size() * sizeof(ObjectID));
  if (pc::object_get_property_data(object, where, bytes, used, ids.data()) != platform::kNoErr) {
    return {};
  }
  // The list may have shrunk between the two reads: keep only what was written.
  ids.resize(std::min<std::size_t>(used / sizeof(ObjectID), ids.size()));
  return ids;
}

std::optional<std::string> read_string(ObjectID object, PropertySelector selector) {
  auto ref = platform::cf::StringRef::null;
  std::uint32_t used = 0;
  const auto status =
      pc::object_get_property_data(object, address(selector), sizeof ref, used, &ref);
  if (status != platform::kNoErr || ref == platform::cf::StringRef::null) return std::nullopt;
  // The read handed us the reference: release it once, whatever the conversion gives.
  const std::unique_ptr<const platform::cf::StringRef, StringRelease> owned(&ref);
  return platform::cf::string_utf8(ref);
}

std::optional<std::uint32_t> read_u32(ObjectID object, PropertySelector selector) {
  std::uint32_t value = 0;
  std::uint32_t used = 0;
  const auto status =
      pc::object_get_property_data(object, address(selector), sizeof value, used, &value);
  // A short answer counts as a failure, since part of the value would still hold the zero it began
  // with.
  if (status != platform::kNoErr || used < sizeof value) return std::nullopt;
  return value;
}

bool is_camera_uid(std::string_view uid) {
  return cam::is_device_id(uid);
}

std::optional<std::uint32_t> parse_reader_count(std::string_view text) {
  text = trim_white_space(text);
  // One sign at most, directly before the digits: "+5" is 5, while "++5" and "+ 5" fail at their
  // second character.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the text is.
    // 4294967295 passes and 4294967296 gives none.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The first match in the system's order wins. A device whose UID cannot be read is skipped rather
// than ending the search.
std::optional<ObjectID> find_device() {
  for (const auto device : read_ids(pc::kSystemObject, pc::kHardwarePropertyDevices)) {
    const auto uid = read_string(device, pc::kDevicePropertyDeviceUID);
    if (uid && is_camera_uid(*uid)) return device;
  }
  return std::nullopt;
}

// Reads the properties of the streams first and then decides in two rounds, so a name match on a
// later stream beats a direction match on an earlier one.
std::optional<ObjectID> find_sink_stream(ObjectID device) {
  struct Seen {
    ObjectID id;
    std::optional<std::string> name;
    std::optional<std::uint32_t> direction;
  };
  std::vector<Seen> seen;
  for (const auto stream : read_ids(device, pc::kDevicePropertyStreams)) {
    seen.push_back({stream, read_string(stream, pc::kObjectPropertyName),
                    read_u32(stream, pc::kStreamPropertyDirection)});
  }
  for (const auto& s : seen) {
    // A name that could not be read is an empty optional and never equals the wanted one.
    if (s.name == cam::kSinkStreamName) return s.id;
  }
  // Without the name, only an unambiguous direction decides.
  std::optional<ObjectID> only;
  int candidates = 0;
  for (const auto& s : seen) {
    if (s.direction == cam::kSinkDirection) {
      only = s.id;
      ++candidates;
    }
  }
  // Two streams with the sink direction give none, as nothing tells them apart.
  return candidates == 1 ? only : std::nullopt;
}

// The count is published as text. No value means that it could not be read or parsed, which is
// different from a count of 0.
std::optional<std::uint32_t> readers(ObjectID device) {
  const auto text = read_string(device, cam::kReaderCountSelector);
  return text ? parse_reader_count(*text) : std::nullopt;
}

core::DeviceResult start_stream(ObjectID device, ObjectID stream) {
  if (const auto status = pc::device_start_stream(device, stream)) {
    return std::unexpected(os_status_error("could not start the camera's input stream", status));
  }
  return {};
}

core::DeviceResult stop_stream(ObjectID device, ObjectID stream) {
  if (const auto status = pc::device_stop_stream(device, stream)) {
    return std::unexpected(os_status_error("could not stop the camera's input stream", status));
  }
  return {};
}

namespace {
// The extension signals through the queue itself; this side has nothing to do on a change.
void queue_altered(ObjectID, void*, void*) {}
}  // namespace

std::expected<platform::cm::SimpleQueueRef, core::OrvantaError> copy_buffer_queue(ObjectID stream) {
  platform::cm::SimpleQueueRef queue;
  if (const auto status = pc::stream_copy_buffer_queue(stream, queue_altered, nullptr, queue)) {
    return std::unexpected(os_status_error("could not get the camera's input queue", status));
  }
  // A success status can still come with a null queue, so callers get either a usable queue or an
  // error.
  if (!queue)
    return std::unexpected(core::OrvantaError::backend("the camera's input queue is missing"));
  return queue;
}

}  // namespace orvanta::vdevice_macos::cmio
