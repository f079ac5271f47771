// Test control of the stand-in's CoreMediaIO object store: which devices and streams exist, what
// their properties answer, and the extension's side of a sink stream's buffer queue (a recording
// reader that takes what was enqueued, counts it and keeps the last frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/platform/cmio.h"
#include "orvanta/platform/core_media.h"

namespace orvanta::platform::sim::vdevice {

struct StreamSpec {
  std::optional<std::string> name;             // 'lnam'; none: the property is missing
  std::optional<std::uint32_t> direction = 0;  // 'sdir'; none: the property is missing
  std::int32_t queue_capacity = 8;             // bounded buffer queue of the stream
};

struct DeviceSpec {
  std::string uid;                     // 'uid '
  std::vector<StreamSpec> streams;     // 'stm#', in this order
  std::optional<std::string> readers;  // 'ovrd'; none: the property is missing (an older extension)
};

// The camera extension's device: its UID, a source stream "Orvanta Camera" (direction 1) and the
// sink "Orvanta Camera Input" (direction 0), no readers yet.
DeviceSpec orvanta_device();

// Publishes a device; answers its object id. Stream ids follow from `streams`.
cmio::ObjectID add_device(DeviceSpec spec);
// Takes a device away (the extension was removed); its streams and queues go with it.
void remove_device(cmio::ObjectID device);
std::vector<cmio::ObjectID> devices();
std::vector<cmio::ObjectID> streams(cmio::ObjectID device);

// Sets (or, with none, removes) the device's reader-count text.
void set_readers(cmio::ObjectID device, std::optional<std::string> text);

// Makes every read of one property of one object answer `status` until reset; with
// kAnswerMissing a string read succeeds with a null reference.
void fail_property(cmio::ObjectID object, cmio::PropertySelector selector, std::int32_t status);

bool stream_running(cmio::ObjectID stream);

// The extension's side of a stream's queue. By default the reader takes each sample as soon as it
// is enqueued (the extension keeps up); held, samples stay queued until `take` runs, so the queue
// fills.
void hold_queue(cmio::ObjectID stream, bool held);
// The reader takes up to `max` queued samples now; answers how many it took.
int take(cmio::ObjectID stream, int max = INT32_MAX);
int queued(cmio::ObjectID stream);

// Snapshots for a person to look at: with ORVANTA_SIM_SNAPSHOTS=<folder>:<seconds> (e.g.
// /tmp/shots:2; seconds above 0 and at most 10^6, a fraction allowed) in the environment when a
// sink stream starts, its reader writes BGRA frames it takes as opaque PNGs
// <folder>/frame-<n>.png: the first frame with a valid presentation time, then the first at or
// after each whole period since it, on the frames' own host-clock stamps. n is the frame's place
// among all the frames the reader has taken from that stream (recording().frames before it), six
// digits at least: frame-000000.png, frame-000060.png, ... The folder is made when missing. Each
// file is written on a thread of its own under a temporary name (".part" added) and then renamed;
// stopping the stream waits for the last one. An unset or malformed variable, or a folder that
// cannot be written, means no snapshots, silently.
inline constexpr const char* kSnapshotVariable = "ORVANTA_SIM_SNAPSHOTS";

struct ReceivedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = 0;
  std::vector<std::uint8_t> bgra;  // packed rows, width x 4 bytes each
  cm::SampleTiming timing;
};

struct Recording {
  std::uint64_t frames = 0;  // samples the reader took
  std::optional<ReceivedFrame> last;
};

Recording recording(cmio::ObjectID stream);

// String references handed out by property reads and not yet released, and releases of
// references that were not live (a release of what the caller did not own).
int live_strings();
int bad_releases();

}  // namespace orvanta::platform::sim::vdevice
