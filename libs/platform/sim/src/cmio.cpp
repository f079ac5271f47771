// The CoreMediaIO object store in memory: devices with streams and properties, string references
// that readers must release, and per-stream bounded buffer queues whose other side is a recording
// reader standing in for the camera extension (which can also keep PNG snapshots of what it reads).
#include "orvanta/platform/cmio.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "faults.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/image_io_control.h"
#include "orvanta/platform/sim/vdevice_control.h"

namespace orvanta::platform {
namespace {

using cmio::ObjectID;
namespace cam = core::camera_extension;

// Where and how often the reader keeps a picture of the frame it takes, from the environment
// variable read as a stream starts ("<folder>:<seconds>"); none when it is unset, unreadable or
// names a folder that cannot be written.
struct SnapshotPlan {
  // The folder exists and is writable at the time the plan is made; snapshot_plan returns no plan
  // otherwise.
  std::filesystem::path folder;
  // At least 1, because snapshot divides by it.
  std::int64_t period_ns = 0;
};

// Yields a plan only if the whole variable parses; a malformed value turns snapshots off without a
// report. For "/tmp/a:b:0.5" the folder is "/tmp/a:b" and the period 500,000,000 ns.
std::optional<SnapshotPlan> snapshot_plan() {
  const char* text = std::getenv(sim::vdevice::kSnapshotVariable);
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  // The last colon separates the two parts, so the folder's own path may contain colons. A colon
  // at position 0 would leave an empty folder and is refused.
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view seconds = value.substr(colon + 1);
  double period = 0;
  const auto [end, error] =
      std::from_chars(seconds.data(), seconds.data() + seconds.size(), period);
  // The end pointer must reach the end of the text, so "5s" is refused rather than read as 5. The
  // upper bound of 10^6 s keeps the nanosecond count far inside 64 bits and is what lets a time
  // plus a period fit.
  if (error != std::errc{} || end != seconds.data() + seconds.size() || !std::isfinite(period) ||
      period <= 0 || period > 1e6) {
    return std::nullopt;
  }
  // A tiny period such as 1e-12 s would round to 0 ns; the floor of 1 ns prevents a division by
  // zero in snapshot.
  SnapshotPlan plan{std::filesystem::path(value.substr(0, colon)),
                    std::max<std::int64_t>(1, std::llround(period * 1e9))};
  std::error_code ec;
  std::filesystem::create_directories(plan.folder, ec);
  // The result of create_directories is not consulted; what counts is whether a directory is there
  // now and whether this process may create files in it, which takes both write and search
  // permission.
  if (!std::filesystem::is_directory(plan.folder, ec) ||
      ::access(plan.folder.c_str(), W_OK | X_OK) != 0) {
    return std::nullopt;
  }
  return plan;
}

// A presentation time in host-clock nanoseconds; none for an invalid time or one beyond 2^62 ns
// either way (146 years), so a time plus a period (at most 10^6 s) never overflows.
std::optional<std::int64_t> nanoseconds(const cm::Time& t) {
  // A timescale of zero or less is refused before it is used as a divisor.
  if (!t.valid || t.timescale <= 0) return std::nullopt;
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  constexpr std::int64_t kLimit = (std::int64_t{1} << 62) / kPerSecond;
  const std::int64_t whole = t.value / t.timescale;
  const std::int64_t part = t.value % t.timescale;  // |part| < timescale < 2^31: no overflow below
  if (whole > kLimit || whole < -kLimit) return std::nullopt;
  // Splitting into whole seconds and remainder avoids multiplying the full value by 10^9, which
  // could overflow. For 1001/30, whole is 33 and part is 11, giving 33,000,000,000 + 366,666,666
  // ns.
  return whole * kPerSecond + part * kPerSecond / t.timescale;
}

// Writes one frame as an opaque PNG, first under a temporary name, so a reader of the folder
// never sees half a file. Runs on its own thread: a failure leaves no file and says nothing.
void write_snapshot(const std::filesystem::path& file, std::vector<std::uint8_t> bgra,
                    std::uint32_t width, std::uint32_t height) noexcept {
  try {
    // The first and third bytes of a pixel change places, turning BGRA into RGBA in the function's
    // own copy of the pixels. The i + 3 bound leaves a trailing partial pixel untouched.
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
      std::swap(bgra[i], bgra[i + 2]);
      bgra[i + 3] = 255;  // the system shows the camera opaque
    }
    const auto png = sim::image_io::encode_png(bgra, width, height);
    if (png.empty()) return;
    auto partial = file;
    partial += ".part";
    {
      // The stream lives in an inner scope so that it is closed, and its buffer written out,
      // before the rename below.
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(png.data()),
                static_cast<std::streamsize>(png.size()));
      if (!out) {
        out.close();
        std::error_code ec;
        std::filesystem::remove(partial, ec);
        return;
      }
    }
    std::error_code ec;
    // Both names are in the same folder, so the rename replaces the target in one step without
    // copying.
    std::filesystem::rename(partial, file, ec);
    if (ec) std::filesystem::remove(partial, ec);
  } catch (...) {
    // Out of memory or a thread of the runtime's own failing: no snapshot this time.
  }
}

// The extension's side of one sink stream's queue, and the queue itself.
class StreamQueue {
 public:
  // A capacity of zero or less becomes 1; otherwise enqueue would find the queue full from the
  // start.
  explicit StreamQueue(std::int32_t capacity) : capacity_(std::max(capacity, 1)) {}

  // Adds a sample and, when the reader is active, has it read before returning. The altered
  // callback can therefore run on the caller's thread inside this call. While the queue is held or
  // not being read, samples pile up until capacity is reached and further ones are refused.
  OSStatus enqueue(cm::SampleBufferRef sample) {
    if (!sample) return cm::kSimpleQueueErrorRequiredParameterMissing;
    {
      std::lock_guard lock(mutex_);
      if (static_cast<std::int32_t>(samples_.size()) >= capacity_) {
        return cm::kSimpleQueueErrorQueueIsFull;
      }
      samples_.push_back(std::move(sample));
      if (held_ || !reading_) return kNoErr;
    }
    // Called after the lock is released, since take locks the same non-recursive mutex through
    // dequeue.
    take(INT32_MAX);  // the extension keeps up: it takes the sample at once
    return kNoErr;
  }

  // Removes the oldest sample, or returns null when there is none. Both the client's handle and
  // take draw from here, so a sample goes to just one of them.
  cm::SampleBufferRef dequeue() {
    std::lock_guard lock(mutex_);
    if (samples_.empty()) return nullptr;
    auto sample = std::move(samples_.front());
    samples_.pop_front();
    return sample;
  }

  std::int32_t count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(samples_.size());
  }
  std::int32_t capacity() const { return capacity_; }

  // The extension reads the queue only while the stream runs and the device exists.
  void set_reading(bool reading) {
    bool read_now = false;
    {
      std::lock_guard lock(mutex_);
      reading_ = reading;
      read_now = reading_ && !held_;
    }
    if (read_now) take(INT32_MAX);
    if (!reading) finish_snapshots();
  }

  // A stream starts: the snapshot setting is read anew, its schedule starting at the next frame.
  void plan_snapshots() {
    // The environment and the file system are consulted before locking, so a slow folder does not
    // block a frame that is being recorded.
    auto plan = snapshot_plan();
    std::lock_guard lock(snapshot_mutex_);
    planned_ = plan.has_value();
    plan_ = std::move(plan);
    next_due_.reset();
  }
  // Lifting the hold on a running stream reads the whole backlog before this returns. On a stopped
  // stream it only changes the flag.
  void set_held(bool held) {
    bool read_now = false;
    {
      std::lock_guard lock(mutex_);
      held_ = held;
      read_now = reading_ && !held_;
    }
    if (read_now) take(INT32_MAX);
  }
  // There is one callback per stream, so a later registration replaces an earlier one; a null
  // callback means no notification.
  void set_altered(cmio::StreamQueueAlteredProc proc, void* refcon, ObjectID stream) {
    std::lock_guard lock(mutex_);
    altered_ = proc;
    refcon_ = refcon;
    stream_ = stream;
  }

  // Reads up to max samples, and returns how many it got. It checks neither held_ nor reading_;
  // callers that must respect them do so first. The callback comes once per batch: with 3 samples
  // queued and max 2, two are recorded, one call is made and 2 is returned. An empty queue causes
  // no call.
  int take(int max) {
    int taken = 0;
    while (taken < max) {
      auto sample = dequeue();
      if (!sample) break;
      record(*sample);
      ++taken;
    }
    if (taken > 0) {
      cmio::StreamQueueAlteredProc proc = nullptr;
      void* refcon = nullptr;
      ObjectID stream = 0;
      {
        // The callback details are copied under the lock and used after it is released, so a
        // callback that enqueues again does not deadlock on this mutex.
        std::lock_guard lock(mutex_);
        proc = altered_;
        refcon = refcon_;
        stream = stream_;
      }
      if (proc) proc(stream, nullptr, refcon);
    }
    return taken;
  }

  sim::vdevice::Recording recording() const {
    std::lock_guard lock(mutex_);
    return recording_;
  }

 private:
  // Turns one sample into a ReceivedFrame, offers it to the snapshot schedule, then stores it as
  // the latest. A frame whose pixels cannot be read is still counted, with its timing and an empty
  // bgra.
  void record(const cm::SampleBuffer& sample) {
    sim::vdevice::ReceivedFrame frame;
    frame.timing = sample.timing();
    if (auto image = sample.image_buffer()) {
      sim::InternalCalls internal;
      frame.width = image->width();
      frame.height = image->height();
      frame.pixel_format = image->pixel_format();
      const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
      if (image->lock_base_address(true) == 0) {
        // The image must hold full rows of width * 4 bytes for the whole height before anything is
        // copied; otherwise the copy would run past its data.
        if (const auto* base = image->base_address();
            base && image->bytes_per_row() >= row &&
            image->data_size() >= image->bytes_per_row() * frame.height) {
          frame.bgra.resize(row * frame.height);
          // Rows are copied one at a time to drop padding: at width 100 and a stride of 448 bytes,
          // 400 bytes per row are kept, so bgra is tightly packed as write_snapshot hands it to
          // the encoder.
          for (std::uint32_t y = 0; y < frame.height; ++y) {
            std::memcpy(frame.bgra.data() + y * row, base + y * image->bytes_per_row(), row);
          }
        }
        // Balances the successful lock above, also when the size check refused the copy.
        image->unlock_base_address(true);
      }
    }
    // The count before this frame serves as its zero-based index in the snapshot's file name. The
    // mutex is let go in between because snapshot may wait for an earlier file write, and count or
    // enqueue should not stall on that.
    std::uint64_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = recording_.frames;
    }
    snapshot(frame, index);
    std::lock_guard lock(mutex_);
    ++recording_.frames;
    // The frame is moved only now, as snapshot still needed its pixels.
    recording_.last = std::move(frame);
  }

  // Keeps a picture of the frame when the plan's period has come round on the frames' own
  // stamps: the first frame, then the first at or after each whole period since it.
  void snapshot(const sim::vdevice::ReceivedFrame& frame, std::uint64_t index) {
    if (!planned_.load(std::memory_order_relaxed)) return;  // the one cost without snapshots
    std::lock_guard lock(snapshot_mutex_);
    // planned_ is just a cheap hint read without the lock; plan_ under the lock decides, since a
    // restart may have changed it in between.
    if (!plan_) return;
    const auto at = nanoseconds(frame.timing.presentation);
    // A frame without a usable time, format or pixels is passed over without moving the schedule,
    // so the next good frame can take its place.
    if (!at || frame.pixel_format != cv::kPixelFormatBGRA || frame.bgra.empty()) return;
    if (next_due_ && *at < *next_due_) return;
    const std::int64_t period = plan_->period_ns;
    if (!next_due_) {
      next_due_ = *at + period;
    } else {
      // Due times stay on the grid set by the first picture, whatever the delay. With a 1 s period
      // and a due time of 11 s, a frame at 13.4 s is kept and the next due time is 11 + (2 + 1) *
      // 1 = 14 s, not 14.4 s.
      next_due_ = *next_due_ + ((*at - *next_due_) / period + 1) * period;
    }
    // The longest name, with a 20-digit index, needs 31 bytes including the terminator.
    char name[40];
    std::snprintf(name, sizeof name, "frame-%06llu.png", static_cast<unsigned long long>(index));
    // One write at a time: the next waits for the one before (dropping a future waits for it).
    try {
      // The arguments are copied into the task, so the write does not depend on the caller's
      // frame, which record moves away right afterwards.
      pending_ = std::async(std::launch::async, write_snapshot, plan_->folder / name, frame.bgra,
                            frame.width, frame.height);
    } catch (...) {
      // No thread to be had: this snapshot is skipped.
    }
  }

  // Waiting for the latest write is enough, because replacing pending_ already waited for the one
  // before it. The future is moved out first so that the wait happens without snapshot_mutex_.
  void finish_snapshots() {
    std::future<void> pending;
    {
      std::lock_guard lock(snapshot_mutex_);
      pending = std::move(pending_);
    }
    if (pending.valid()) pending.wait();
  }

  const std::int32_t capacity_;
  // Guards plan_, next_due_ and pending_, while mutex_ guards the samples, flags, callback and
  // recording. The two are not held together.
  std::mutex snapshot_mutex_;
  std::optional<SnapshotPlan> plan_;
  std::atomic<bool> planned_{false};
  // Empty until the first picture after a start, which then sets the grid of due times.
  std::optional<std::int64_t> next_due_;
  std::future<void> pending_;
  mutable std::mutex mutex_;
  std::deque<cm::SampleBufferRef> samples_;
  bool held_ = false;
  bool reading_ = false;
  cmio::StreamQueueAlteredProc altered_ = nullptr;
  void* refcon_ = nullptr;
  ObjectID stream_ = 0;
  sim::vdevice::Recording recording_;
};

// What the adapter holds: one retained reference to a stream's queue.
class ClientQueue final : public cm::SimpleQueue {
 public:
  // Shares ownership of the queue, so the handle stays usable after the stream or device has been
  // removed from the store.
  explicit ClientQueue(std::shared_ptr<StreamQueue> queue) : queue_(std::move(queue)) {}
  OSStatus enqueue(cm::SampleBufferRef sample) override {
    // A scripted failure returns before the queue is touched, so the sample is not queued.
    if (const auto status = sim::check("CMSimpleQueueEnqueue")) return status;
    return queue_->enqueue(std::move(sample));
  }
  cm::SampleBufferRef dequeue() override { return queue_->dequeue(); }
  std::int32_t count() const override { return queue_->count(); }
  std::int32_t capacity() const override { return queue_->capacity(); }

 private:
  std::shared_ptr<StreamQueue> queue_;
  sim::LiveCount live_{"buffer_queue"};
};

// device names the owner and lets find_stream refuse a stream paired with the wrong device. queue
// is shared with client handles and may outlive this entry.
struct Stream {
  ObjectID device = 0;
  sim::vdevice::StreamSpec spec;
  bool running = false;
  std::shared_ptr<StreamQueue> queue;
};

struct Device {
  std::string uid;
  std::vector<ObjectID> streams;
  // When empty, the reader-count property is answered as unknown rather than as an empty string.
  std::optional<std::string> readers;
};

// All fields are guarded by mutex. Devices and streams draw their ids from the one counter, so an
// id cannot name both a device and a stream.
struct Store {
  std::mutex mutex;
  ObjectID next_id = cmio::kSystemObject + 1;
  std::vector<ObjectID> order;  // devices in publication order
  std::map<ObjectID, Device> devices;
  std::map<ObjectID, Stream> streams;
  std::map<std::pair<ObjectID, cmio::PropertySelector>, std::int32_t> failures;
  // Counts up without reuse, even across a reset, so releasing a reference twice is seen as a bad
  // release and cannot free a newer string.
  std::uint64_t next_string = 1;
  std::map<std::uint64_t, std::string> strings;
  int bad_releases = 0;
};

Store& store() {
  static Store s = [] {
    // The reset hook is registered once, when the store is first used. It leaves strings and
    // next_string alone, so a reference handed out before a reset can still be read and released
    // after it.
    sim::on_reset([] {
      std::vector<std::shared_ptr<StreamQueue>> dropped;  // released outside the lock
      auto& st = store();
      std::lock_guard lock(st.mutex);
      // The vector is declared before the lock guard and so destroyed after it, which is what puts
      // the release of the queues outside the lock.
      for (auto& [id, stream] : st.streams) dropped.push_back(std::move(stream.queue));
      st.next_id = cmio::kSystemObject + 1;
      st.order.clear();
      st.devices.clear();
      st.streams.clear();
      st.failures.clear();
      st.bad_releases = 0;
      for (auto& queue : dropped) queue->set_reading(false);
    });
    return Store{};
  }();
  return s;
}

// Answers of one property read, gathered under the store's lock.
struct Value {
  enum class Type { Ids, String, Number } type = Type::Ids;
  std::vector<ObjectID> ids;
  std::optional<std::string> text;  // none: answer a null reference
  std::uint32_t number = 0;

  // The byte count a caller must provide. A string property needs room for a reference, not for
  // its characters, and that holds for a null reference too.
  std::uint32_t size() const {
    switch (type) {
      case Type::Ids:
        return static_cast<std::uint32_t>(ids.size() * sizeof(ObjectID));
      case Type::String:
        return sizeof(cf::StringRef);
      case Type::Number:
        return sizeof(std::uint32_t);
    }
    return 0;
  }
};

// The value at `address`, or the status that the read answers.
std::pair<OSStatus, Value> lookup(Store& st, ObjectID object, const cmio::PropertyAddress& a) {
  Value v;
  // A scripted status wins over all other checks, even for an object that does not exist.
  // kAnswerMissing instead lets the lookup go on and empties a list or string answer while still
  // reporting success.
  if (const auto f = st.failures.find({object, a.selector}); f != st.failures.end()) {
    if (f->second != sim::kAnswerMissing) return {f->second, v};
  }
  const bool missing_answer = st.failures.contains({object, a.selector});
  if (a.scope != cmio::kScopeGlobal || a.element != cmio::kElementMain) {
    return {cmio::kHardwareUnknownPropertyError, v};
  }
  // Two kinds of absence are kept apart: no text means the property is unknown, while a scripted
  // missing answer succeeds with a null reference.
  auto string = [&](const std::optional<std::string>& text) -> std::pair<OSStatus, Value> {
    if (!text) return {cmio::kHardwareUnknownPropertyError, v};
    v.type = Value::Type::String;
    if (!missing_answer) v.text = *text;
    return {kNoErr, v};
  };
  if (object == cmio::kSystemObject) {
    if (a.selector != cmio::kHardwarePropertyDevices)
      return {cmio::kHardwareUnknownPropertyError, v};
    if (!missing_answer) v.ids = st.order;
    return {kNoErr, v};
  }
  if (const auto d = st.devices.find(object); d != st.devices.end()) {
    switch (a.selector) {
      case cmio::kDevicePropertyDeviceUID:
        return string(d->second.uid);
      case cmio::kDevicePropertyStreams:
        if (!missing_answer) v.ids = d->second.streams;
        return {kNoErr, v};
      case cam::kReaderCountSelector:
        return string(d->second.readers);
      default:
        return {cmio::kHardwareUnknownPropertyError, v};
    }
  }
  if (const auto s = st.streams.find(object); s != st.streams.end()) {
    switch (a.selector) {
      case cmio::kObjectPropertyName:
        return string(s->second.spec.name);
      case cmio::kStreamPropertyDirection:
        if (!s->second.spec.direction) return {cmio::kHardwareUnknownPropertyError, v};
        v.type = Value::Type::Number;
        v.number = *s->second.spec.direction;
        return {kNoErr, v};
      default:
        return {cmio::kHardwareUnknownPropertyError, v};
    }
  }
  return {cmio::kHardwareBadObjectError, v};
}

// The stream of `device`, or the status a stream call answers.
OSStatus find_stream(Store& st, ObjectID device, ObjectID stream, Stream*& out) {
  if (!st.devices.contains(device)) return cmio::kHardwareBadObjectError;
  const auto s = st.streams.find(stream);
  if (s == st.streams.end() || s->second.device != device) return cmio::kHardwareBadStreamError;
  out = &s->second;
  return kNoErr;
}

}  // namespace

namespace cf {

// Returns a copy and does not consume the reference; the holder still has to release it. An
// unknown or already released reference gives none.
std::optional<std::string> string_utf8(StringRef string) {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  const auto it = st.strings.find(static_cast<std::uint64_t>(string));
  if (it == st.strings.end()) return std::nullopt;
  return it->second;
}

void release(StringRef string) {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  // The erase count tells a live reference from an unknown or already released one, so the live
  // count drops once per string.
  if (st.strings.erase(static_cast<std::uint64_t>(string)) == 1) {
    sim::add_live("cf_string", -1);
  } else {
    ++st.bad_releases;
  }
}

}  // namespace cf

namespace cmio {

OSStatus object_get_property_data_size(ObjectID object, const PropertyAddress& address,
                                       std::uint32_t& data_size) {
  data_size = 0;
  const auto scripted = sim::check("CMIOObjectGetPropertyDataSize");
  // Reports success with a size of 0, which a caller has to tell apart from a usable answer.
  if (scripted == sim::kAnswerMissing) return kNoErr;
  if (scripted != 0) return scripted;
  auto& st = store();
  std::lock_guard lock(st.mutex);
  const auto [status, value] = lookup(st, object, address);
  if (status != kNoErr) return status;
  data_size = value.size();
  return kNoErr;
}

OSStatus object_get_property_data(ObjectID object, const PropertyAddress& address,
                                  std::uint32_t data_size, std::uint32_t& data_used, void* data) {
  data_used = 0;
  const auto scripted = sim::check("CMIOObjectGetPropertyData");
  if (scripted == sim::kAnswerMissing) return kNoErr;
  if (scripted != 0) return scripted;
  auto& st = store();
  std::lock_guard lock(st.mutex);
  auto [status, value] = lookup(st, object, address);
  if (status != kNoErr) return status;
  if (data == nullptr) return kHardwareIllegalOperationError;
  switch (value.type) {
    case Value::Type::Ids: {
      // A short buffer gets as many whole ids as fit, without an error: with room for two and
      // three devices published, the first two are copied and data_used covers just those two.
      const std::size_t n = std::min<std::size_t>(data_size / sizeof(ObjectID), value.ids.size());
      std::memcpy(data, value.ids.data(), n * sizeof(ObjectID));
      data_used = static_cast<std::uint32_t>(n * sizeof(ObjectID));
      return kNoErr;
    }
    case Value::Type::String: {
      // Checked before the string is created, so a refused read leaves no reference behind that
      // nobody could release.
      if (data_size < sizeof(cf::StringRef)) return kHardwareBadPropertySizeError;
      auto ref = cf::StringRef::null;
      if (value.text) {
        // A fresh reference is made per read: reading the same UID twice gives two references, and
        // both must be released.
        const auto id = st.next_string++;
        st.strings.emplace(id, std::move(*value.text));
        sim::add_live("cf_string", 1);
        ref = static_cast<cf::StringRef>(id);
      }
      std::memcpy(data, &ref, sizeof ref);
      data_used = sizeof ref;
      return kNoErr;
    }
    case Value::Type::Number:
      if (data_size < sizeof(std::uint32_t)) return kHardwareBadPropertySizeError;
      std::memcpy(data, &value.number, sizeof value.number);
      data_used = sizeof value.number;
      return kNoErr;
  }
  return kHardwareUnspecifiedError;
}

namespace {
// Starting a running stream is harmless; stopping one that is not running is refused.
OSStatus set_running(std::string_view call, ObjectID device, ObjectID stream, bool running) {
  if (const auto status = sim::check(call)) return status;
  std::shared_ptr<StreamQueue> queue;
  {
    auto& st = store();
    std::lock_guard lock(st.mutex);
    Stream* s = nullptr;
    if (const auto status = find_stream(st, device, stream, s)) return status;
    if (!running && !s->running) return kHardwareNotRunningError;
    s->running = running;
    // The shared pointer is taken under the store's lock but used after it, because set_reading
    // may run the client's callback, and that callback may call back into the store.
    queue = s->queue;
  }
  // The plan has to be renewed before reading begins: set_reading drains queued samples at once,
  // and they would otherwise be judged by the previous run's plan.
  if (running) queue->plan_snapshots();
  queue->set_reading(running);
  return kNoErr;
}
}  // namespace

OSStatus device_start_stream(ObjectID device, ObjectID stream) {
  return set_running("CMIODeviceStartStream", device, stream, true);
}

OSStatus device_stop_stream(ObjectID device, ObjectID stream) {
  return set_running("CMIODeviceStopStream", device, stream, false);
}

OSStatus stream_copy_buffer_queue(ObjectID stream, StreamQueueAlteredProc altered, void* refcon,
                                  cm::SimpleQueueRef& queue) {
  // Cleared first, so any path that does not hand out a queue leaves the caller with an empty
  // reference.
  queue.reset();
  const auto scripted = sim::check("CMIOStreamCopyBufferQueue");
  if (scripted == sim::kAnswerMissing) return kNoErr;
  if (scripted != 0) return scripted;
  auto& st = store();
  std::lock_guard lock(st.mutex);
  const auto s = st.streams.find(stream);
  if (s == st.streams.end()) return kHardwareBadObjectError;
  // This takes the queue's mutex inside the store's. The reverse order must not be introduced;
  // StreamQueue calls the client only after releasing its own mutex.
  s->second.queue->set_altered(altered, refcon, stream);
  queue = std::make_shared<ClientQueue>(s->second.queue);
  return kNoErr;
}

}  // namespace cmio

namespace sim::vdevice {

DeviceSpec orvanta_device() {
  // The final "0" makes the reader-count property answerable from the start; without it the read
  // would fail as unknown until set_readers supplies a text.
  return {std::string(cam::kDeviceId),
          {StreamSpec{std::string(cam::kCameraName), 1, 8},
           StreamSpec{std::string(cam::kSinkStreamName), cam::kSinkDirection, 8}},
          std::string("0")};
}

// Publishes a device with its streams under one lock, so a reader sees all of it or nothing. On a
// fresh store a device with two streams gets kSystemObject + 1 and its streams + 2 and + 3.
ObjectID add_device(DeviceSpec spec) {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  const ObjectID id = st.next_id++;
  Device device{std::move(spec.uid), {}, std::move(spec.readers)};
  for (auto& s : spec.streams) {
    const ObjectID sid = st.next_id++;
    device.streams.push_back(sid);
    // Copied out first because s is moved from in the expression that also builds the queue.
    const auto capacity = s.queue_capacity;
    st.streams.emplace(sid,
                       Stream{id, std::move(s), false, std::make_shared<StreamQueue>(capacity)});
  }
  st.devices.emplace(id, std::move(device));
  st.order.push_back(id);
  return id;
}

// Removes the streams together with their device; an unknown id is ignored. The queues are
// collected under the lock and stopped after it, since stopping may wait for a snapshot to be
// written.
void remove_device(ObjectID device) {
  std::vector<std::shared_ptr<StreamQueue>> dropped;
  {
    auto& st = store();
    std::lock_guard lock(st.mutex);
    const auto d = st.devices.find(device);
    if (d == st.devices.end()) return;
    for (const auto sid : d->second.streams) {
      dropped.push_back(std::move(st.streams[sid].queue));
      st.streams.erase(sid);
    }
    st.devices.erase(d);
    std::erase(st.order, device);
  }
  // A queue that the adapter still holds lives on, but nobody reads it any more.
  for (auto& queue : dropped) queue->set_reading(false);
}

std::vector<ObjectID> devices() {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  return st.order;
}

std::vector<ObjectID> streams(ObjectID device) {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  const auto d = st.devices.find(device);
  return d == st.devices.end() ? std::vector<ObjectID>{} : d->second.streams;
}

// Passing no text makes the property unknown again; an id that is not a device is ignored.
void set_readers(ObjectID device, std::optional<std::string> text) {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  if (const auto d = st.devices.find(device); d != st.devices.end()) {
    d->second.readers = std::move(text);
  }
}

// The entry is keyed by object and selector and need not refer to an existing object. It stays
// until a reset, and a later call for the same pair replaces it.
void fail_property(ObjectID object, cmio::PropertySelector selector, std::int32_t status) {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  st.failures[{object, selector}] = status;
}

namespace {
// Returns a shared pointer so that callers can work on the queue without the store's lock, even if
// the device is removed meanwhile.
std::shared_ptr<StreamQueue> queue_of(ObjectID stream) {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  const auto s = st.streams.find(stream);
  return s == st.streams.end() ? nullptr : s->second.queue;
}
}  // namespace

bool stream_running(ObjectID stream) {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  const auto s = st.streams.find(stream);
  return s != st.streams.end() && s->second.running;
}

void hold_queue(ObjectID stream, bool held) {
  if (auto q = queue_of(stream)) q->set_held(held);
}

// Reads by hand, also while the queue is held or the stream is stopped, which allows a backlog to
// be drained in chosen steps.
int take(ObjectID stream, int max) {
  auto q = queue_of(stream);
  return q ? q->take(max) : 0;
}

// Zero means either an empty queue or an unknown stream.
int queued(ObjectID stream) {
  auto q = queue_of(stream);
  return q ? q->count() : 0;
}

// Returns a copy, including the last frame's pixels. Once the stream has been removed, the result
// is an empty recording.
Recording recording(ObjectID stream) {
  auto q = queue_of(stream);
  return q ? q->recording() : Recording{};
}

// Counts references handed out and not yet released; a reset does not lower it.
int live_strings() {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  return static_cast<int>(st.strings.size());
}

int bad_releases() {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  return st.bad_releases;
}

}  // namespace sim::vdevice
}  // namespace orvanta::platform
