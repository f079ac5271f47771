// Capture on the stand-in: a scriptable device list, a camera-access answer that may come at
// once, later, never or not at all, and sessions that hand BGRA sample buffers to their outputs'
// delegates on the delegates' serial queues, dropping a frame while the delegate is still busy
// when the output discards late frames.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "faults.h"
#include "orvanta/platform/av_capture.h"
#include "orvanta/platform/sim/capture_control.h"
#include "orvanta/platform/sim/control.h"
#include "synthetic_camera.h"

namespace orvanta::platform::av {
namespace capture = sim::capture;
namespace {

// The failure's code is the scripted status itself. Status -11814, for example, gives code -11814
// and a description ending in "error -11814.)".
Error error_for(std::int32_t status) {
  return {std::string(kErrorDomain), status,
          "The operation couldn\u2019t be completed. (" + std::string(kErrorDomain) + " error " +
              std::to_string(status) + ".)"};
}

// Turns a rate into the length of one frame. Whole rates keep a numerator of 1, so 30 fps gives
// 1/30. Fractional ones are scaled by 1000 and rounded, so 29.97 fps gives 1000/29970.
cm::Time duration_for_rate(double fps) {
  // Written as a negated comparison so that NaN ends here too, along with zero and negative rates.
  if (!(fps > 0)) return cm::Time::invalid();
  if (fps == std::floor(fps) && fps <= 1e9)
    return cm::Time::make(1, static_cast<std::int32_t>(fps));
  return cm::Time::make(1000, static_cast<std::int32_t>(std::lround(fps * 1000)));
}

class SimFormat final : public DeviceFormat {
 public:
  explicit SimFormat(const capture::FormatSpec& spec) : spec_(spec) {}
  Dimensions dimensions() const override { return {spec_.width, spec_.height}; }
  std::uint32_t media_subtype() const override { return core::camera_extension::fourcc("420v"); }
  std::vector<FrameRateRange> video_supported_frame_rate_ranges() const override {
    std::vector<FrameRateRange> out;
    for (const auto& r : spec_.ranges) {
      // The durations swap places against the rates: the highest rate gives the shortest frame. A
      // range of 1 to 30 fps becomes a minimum duration of 1/30 and a maximum of 1/1.
      out.push_back(
          {r.min_fps, r.max_fps, duration_for_rate(r.max_fps), duration_for_rate(r.min_fps)});
    }
    return out;
  }

 private:
  capture::FormatSpec spec_;
};

// A camera whose setters silently do nothing unless the configuration lock is held. mutex_ guards
// the lock count, the active format and the two durations. spec_ and formats_ are filled in the
// constructor and not changed afterwards, so they are read without it.
class SimDevice final : public Device {
 public:
  explicit SimDevice(capture::DeviceSpec spec) : spec_(std::move(spec)) {
    for (const auto& f : spec_.formats) formats_.push_back(std::make_shared<SimFormat>(f));
    if (!formats_.empty()) {
      // A new device starts on its first format and that format's first rate range. With no
      // formats the active format stays null, and state() then answers empty dimensions.
      active_ = formats_.front();
      const auto ranges = active_->video_supported_frame_rate_ranges();
      if (!ranges.empty()) {
        min_duration_ = ranges.front().min_frame_duration;
        max_duration_ = ranges.front().max_frame_duration;
      }
    }
  }

  std::string unique_id() const override { return spec_.unique_id; }
  std::string localized_name() const override { return spec_.localized_name; }
  DeviceType device_type() const override { return spec_.type; }
  std::vector<DeviceFormatRef> formats() const override {
    return {formats_.begin(), formats_.end()};
  }

  std::expected<void, Error> lock_for_configuration() override {
    if (const auto status = sim::check("lockForConfiguration")) {
      return std::unexpected(error_for(status));
    }
    std::lock_guard lock(mutex_);
    // A count, not an owner: locks may nest, and while one is held the setters work for whichever
    // caller reaches them.
    ++locks_;
    return {};
  }
  void unlock_for_configuration() override {
    std::lock_guard lock(mutex_);
    // A surplus unlock is ignored, so the count cannot go below zero and make a later lock
    // ineffective.
    if (locks_ > 0) --locks_;
  }

  DeviceFormatRef active_format() const override {
    std::lock_guard lock(mutex_);
    return active_;
  }
  void set_active_format(const DeviceFormatRef& format) override {
    std::lock_guard lock(mutex_);
    // Only the device's own formats, and only under the configuration lock.
    if (locks_ == 0 || std::ranges::find(formats_, format) == formats_.end()) return;
    // The search above compares pointers, so an equal-sized format taken from another device is
    // refused. The frame durations stay as they were; a caller that wants new ones sets them
    // separately.
    active_ = format;
  }
  cm::Time active_video_min_frame_duration() const override {
    std::lock_guard lock(mutex_);
    return min_duration_;
  }
  void set_active_video_min_frame_duration(cm::Time duration) override {
    std::lock_guard lock(mutex_);
    // The value is stored as given, without a comparison against the active format's ranges.
    if (locks_ > 0) min_duration_ = duration;
  }
  cm::Time active_video_max_frame_duration() const override {
    std::lock_guard lock(mutex_);
    return max_duration_;
  }
  void set_active_video_max_frame_duration(cm::Time duration) override {
    std::lock_guard lock(mutex_);
    if (locks_ > 0) max_duration_ = duration;
  }

  // A preset change picks the device's format of that size, as the system does.
  void apply_preset(std::int32_t width, std::int32_t height) {
    // Works without the configuration lock, unlike set_active_format, because the session makes
    // this change and not the device's user.
    std::lock_guard lock(mutex_);
    for (const auto& f : formats_) {
      const auto d = f->dimensions();
      // The size must match exactly. The loop does not stop at a match, so among formats of the
      // same size the last one becomes active. With no match the active format is kept.
      if (d.width == width && d.height == height) active_ = f;
    }
  }

  capture::DeviceState state() const {
    // One lock for all four values, so the answer cannot mix the settings from before and after a
    // change.
    std::lock_guard lock(mutex_);
    return {active_ ? active_->dimensions() : Dimensions{}, min_duration_, max_duration_,
            locks_ > 0};
  }
  capture::Source source() const { return spec_.source; }

 private:
  capture::DeviceSpec spec_;
  std::vector<std::shared_ptr<const SimFormat>> formats_;
  mutable std::mutex mutex_;
  int locks_ = 0;
  DeviceFormatRef active_;
  cm::Time min_duration_;
  cm::Time max_duration_;
};

class SimInput final : public DeviceInput {
 public:
  explicit SimInput(DeviceRef device) : device_(std::move(device)) {}
  DeviceRef device() const override { return device_; }

 private:
  DeviceRef device_;
  sim::LiveCount live_{"capture_device_input"};
};

// Passes samples to a delegate on that delegate's queue and counts those still in progress, which
// is how a late frame is recognized.
class SimOutput final : public VideoDataOutput {
 public:
  void set_video_settings_pixel_format(std::uint32_t pixel_format) override {
    std::lock_guard lock(mutex_);
    pixel_format_ = pixel_format;
  }
  void set_always_discards_late_video_frames(bool discard) override {
    std::lock_guard lock(mutex_);
    discard_ = discard;
  }
  void set_sample_buffer_delegate(SampleBufferDelegateRef delegate, SerialQueueRef queue) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
  }

  // Queues the sample for the delegate; false when there is none or the frame came late.
  bool hand_over(const cm::SampleBufferRef& sample, capture::Stats& stats) {
    // The delegate and queue are copied under the lock and used after it is released, so the queue
    // is not called with mutex_ held and a concurrent change of delegate cannot pull them away.
    SampleBufferDelegateRef delegate;
    SerialQueueRef queue;
    {
      std::lock_guard lock(mutex_);
      if (!delegate_ || !queue_) return false;
      // busy_ counts samples queued or being handled. With discarding on, a second sample that
      // arrives while the first is still in the callback is dropped; with it off, both wait in the
      // queue. The test and the increment below share one lock, so two concurrent callers cannot
      // both find the output idle.
      if (discard_ && *busy_ > 0) {
        ++stats.late_dropped;
        return false;
      }
      delegate = delegate_;
      queue = queue_;
      ++*busy_;
    }
    // Adds to the caller's own tally, so no shared lock is needed here; hand_out merges it into
    // the world's totals.
    ++stats.delivered;
    // The block holds the delegate and the sample, never the queue itself, so the queue is
    // never released from its own thread.
    queue->async([delegate, sample, busy = busy_] {
      delegate->capture_output_did_output_sample_buffer(sample);
      // Decremented after the callback returns, so the delegate counts as busy for the whole of
      // its work and not just while the sample waits.
      --*busy;
    });
    return true;
  }

  void drain() const {
    SerialQueueRef queue;
    {
      std::lock_guard lock(mutex_);
      queue = queue_;
    }
    // An empty block run synchronously on a serial queue returns once the blocks queued before it
    // have run. mutex_ is already released, so a callback still in progress may use this output.
    if (queue) queue->sync([] {});
  }

  // Fills in the output's share of the state; the preset and the input and output counts are added
  // by SimSession::state().
  capture::SessionState settings() const {
    std::lock_guard lock(mutex_);
    capture::SessionState s;
    s.video_pixel_format = pixel_format_;
    s.discards_late_frames = discard_;
    s.has_delegate = delegate_ != nullptr;
    return s;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t pixel_format_ = 0;
  bool discard_ = true;
  SampleBufferDelegateRef delegate_;
  SerialQueueRef queue_;
  // Shared with the queued blocks, so a block that runs after this output is destroyed still has a
  // counter to decrement.
  std::shared_ptr<std::atomic<int>> busy_ = std::make_shared<std::atomic<int>>(0);
  sim::LiveCount live_{"video_data_output"};
};

class SimSession;

// The module's shared state, guarded by `mutex`. Lock order: a session's mutex_ comes before this
// one, as in hand_out. Code holding this mutex must therefore not call session methods that lock,
// nor drop what may be the last reference to a session, whose destructor locks it again.
struct World {
  std::mutex mutex;
  std::vector<std::shared_ptr<SimDevice>> devices;
  capture::PermissionScript permission;
  // What status queries answer. It starts from the script's status and is then overwritten by each
  // answer that runs, while `permission` keeps the script unchanged.
  AuthorizationStatus status = AuthorizationStatus::Authorized;
  std::vector<std::function<void(bool)>> pending;
  std::vector<std::thread> answer_threads;
  // Not owning: a session adds itself in its constructor and removes itself in its destructor.
  std::vector<SimSession*> sessions;
  std::weak_ptr<SimSession> last_session;
  capture::Stats stats;

  // The caller holds the mutex, or is still setting up the world. A replaced device is no longer
  // found but lives on while an input or a caller refers to it.
  void set_devices(std::vector<capture::DeviceSpec> specs) {
    devices.clear();
    for (auto& s : specs) devices.push_back(std::make_shared<SimDevice>(std::move(s)));
  }
  // The threads are moved out under the lock and joined without it, because an answer thread takes
  // the same mutex in run_answer; joining with it held would deadlock.
  void join_answers() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      threads.swap(answer_threads);
    }
    for (auto& t : threads) t.join();
  }
  // Destroying a std::thread that is still joinable ends the program, so delayed answers are
  // waited for first.
  ~World() { join_answers(); }
};

World& world();

// A size of 0 x 0 marks a preset without a fixed size, which can_set_session_preset accepts for
// any device.
std::pair<std::int32_t, std::int32_t> preset_size(SessionPreset preset) {
  switch (preset) {
    case SessionPreset::Preset640x480:
      return {640, 480};
    case SessionPreset::Preset1280x720:
      return {1280, 720};
    case SessionPreset::Preset1920x1080:
      return {1920, 1080};
    default:
      return {0, 0};
  }
}

class SimSession final : public CaptureSession {
 public:
  SimSession() {
    auto& w = world();
    std::lock_guard lock(w.mutex);
    w.sessions.push_back(this);
  }
  ~SimSession() override {
    // Must come first: the pacer's tick uses this session, so its thread has to be joined before
    // members are destroyed.
    stop_running();
    auto& w = world();
    std::lock_guard lock(w.mutex);
    std::erase(w.sessions, this);
  }

  void begin_configuration() override {
    std::lock_guard lock(mutex_);
    ++configuring_;
  }
  void commit_configuration() override {
    std::lock_guard lock(mutex_);
    if (configuring_ > 0) --configuring_;
  }
  bool can_add_input(const DeviceInputRef& input) const override {
    if (sim::check("canAddInput") != 0 || !input) return false;
    std::lock_guard lock(mutex_);
    // A session takes a single input, so a second one is refused even when it is a different
    // device.
    return std::ranges::find(inputs_, input) == inputs_.end() && inputs_.empty();
  }
  void add_input(const DeviceInputRef& input) override {
    // The question is asked again here, so a caller that asks first and then adds passes the
    // "canAddInput" check twice. A failure scripted with nth = 2 hits the add, which then does
    // nothing. It also has to run before the lock below, since it takes mutex_ itself.
    if (!can_add_input(input)) return;
    std::lock_guard lock(mutex_);
    inputs_.push_back(input);
  }
  bool can_add_output(const VideoDataOutputRef& output) const override {
    if (sim::check("canAddOutput") != 0 || !output) return false;
    std::lock_guard lock(mutex_);
    return std::ranges::find(outputs_, output) == outputs_.end();
  }
  void add_output(const VideoDataOutputRef& output) override {
    // As with inputs, this passes the "canAddOutput" check a second time and must run before
    // mutex_ is taken.
    if (!can_add_output(output)) return;
    std::lock_guard lock(mutex_);
    outputs_.push_back(output);
  }
  bool can_set_session_preset(SessionPreset preset) const override {
    if (sim::check("canSetSessionPreset") != 0) return false;
    const auto [w, h] = preset_size(preset);
    if (w == 0) return true;
    std::lock_guard lock(mutex_);
    // A sized preset needs an input device with a format at least that large.
    for (const auto& input : inputs_) {
      for (const auto& f : input->device()->formats()) {
        const auto d = f->dimensions();
        // With the synthetic camera, whose largest format is 1280 x 720, the 1280 x 720 preset is
        // accepted and the 1920 x 1080 one is refused.
        if (d.width >= w && d.height >= h) return true;
      }
    }
    // Without an input there is nothing to compare with, so a sized preset is accepted. Adding an
    // input later does not check it again.
    return inputs_.empty();
  }
  void set_session_preset(SessionPreset preset) override {
    if (!can_set_session_preset(preset)) return;
    std::lock_guard lock(mutex_);
    preset_ = preset;
    const auto [w, h] = preset_size(preset);
    for (const auto& input : inputs_) {
      // Acceptance asks for a format at least this large, while apply_preset wants the exact size.
      // A camera with just a 1920 x 1080 format thus accepts the 1280 x 720 preset and keeps its
      // active format.
      if (auto d = std::dynamic_pointer_cast<SimDevice>(input->device())) d->apply_preset(w, h);
    }
  }
  SessionPreset session_preset() const override {
    std::lock_guard lock(mutex_);
    return preset_;
  }

  void start_running() override {
    if (sim::check("startRunning") != 0) return;  // the session reports a runtime error
    std::lock_guard lock(mutex_);
    // A second start is a no-op, so a running pacer is not replaced.
    if (running_) return;
    running_ = true;
    for (const auto& input : inputs_) {
      auto device = std::dynamic_pointer_cast<SimDevice>(input->device());
      // A manual camera needs no pacer: the session just counts as running and waits for
      // deliver().
      if (!device || device->source() != capture::Source::Synthetic) continue;
      // Read once at the start: changing the device's format or durations later does not affect
      // the running pacer.
      const auto state = device->state();
      // At least 1 x 1, so a device without an active format still gives a drawable size.
      const auto width = static_cast<std::uint32_t>(std::max(state.active_format.width, 1));
      const auto height = static_cast<std::uint32_t>(std::max(state.active_format.height, 1));
      cm::Time duration = state.min_frame_duration;
      // Falls back to 30 fps when no usable duration is set; a timescale of zero would otherwise
      // divide by zero just below.
      if (!duration.valid || duration.value <= 0 || duration.timescale <= 0) {
        duration = cm::Time::make(1, 30);
      }
      // Integer nanoseconds, rounded down: 1/30 gives 33,333,333.
      const auto period =
          std::chrono::nanoseconds(duration.value * 1'000'000'000 / duration.timescale);
      // Frames come in the format the output asked for, else in the camera's own.
      std::uint32_t format = capture::kNativePixelFormat;
      // The first output decides for the whole session; a pixel format of 0 means it asked for
      // none.
      if (!outputs_.empty()) {
        if (auto o = std::dynamic_pointer_cast<SimOutput>(outputs_.front())) {
          if (const auto asked = o->settings().video_pixel_format) format = asked;
        }
      }
      // Capturing `this` relies on stop_running joining the pacer before the session goes. A tick
      // that comes before this method returns waits in hand_out for mutex_.
      pacer_ = std::make_unique<capture::FramePacer>(
          period, [this, width, height, duration, format](std::uint64_t n) {
            if (auto sample = capture::scene_sample(width, height, n, duration, format)) {
              hand_out(sample);
            }
          });
      // One pacer per session, for the first synthetic input.
      break;
    }
  }
  void stop_running() override {
    std::unique_ptr<capture::FramePacer> pacer;
    {
      std::lock_guard lock(mutex_);
      // Cleared before the pacer is joined, so a tick already waiting for the lock hands out
      // nothing. Samples queued earlier still reach their delegates after the stop.
      running_ = false;
      pacer.swap(pacer_);
    }
    pacer.reset();  // joined outside the lock: its tick takes the lock
  }
  bool is_running() const override {
    std::lock_guard lock(mutex_);
    return running_;
  }

  bool has_device(const std::string& unique_id) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(
        inputs_, [&](const auto& i) { return i->device()->unique_id() == unique_id; });
  }

  // Hands one sample to every output while running; answers how many took it.
  int hand_out(const cm::SampleBufferRef& sample) {
    // Held for the whole round, so the session cannot stop or gain an output halfway through.
    std::lock_guard lock(mutex_);
    if (!running_) return 0;
    int taken = 0;
    capture::Stats delta;
    for (const auto& output : outputs_) {
      if (auto o = std::dynamic_pointer_cast<SimOutput>(output))
        taken += o->hand_over(sample, delta);
    }
    auto& w = world();
    // Taken while mutex_ is held, which fixes the order session first, world second.
    std::lock_guard wl(w.mutex);
    w.stats.delivered += delta.delivered;
    w.stats.late_dropped += delta.late_dropped;
    return taken;
  }

  // Waits for every delegate queue to run what it was handed.
  void drain() const {
    // The list is copied so that the wait happens without mutex_; a delegate that calls back into
    // the session would otherwise block the very queue being waited for.
    std::vector<VideoDataOutputRef> outputs;
    {
      std::lock_guard lock(mutex_);
      outputs = outputs_;
    }
    for (const auto& o : outputs) {
      if (auto s = std::dynamic_pointer_cast<SimOutput>(o)) s->drain();
    }
  }

  capture::SessionState state() const {
    std::lock_guard lock(mutex_);
    capture::SessionState s;
    if (!outputs_.empty()) {
      // This assignment replaces the whole struct, so the session's own values have to be filled
      // in after it.
      if (auto o = std::dynamic_pointer_cast<SimOutput>(outputs_.front())) s = o->settings();
    }
    s.preset = preset_;
    s.inputs = static_cast<int>(inputs_.size());
    s.outputs = static_cast<int>(outputs_.size());
    return s;
  }

 private:
  mutable std::mutex mutex_;
  int configuring_ = 0;
  std::vector<DeviceInputRef> inputs_;
  std::vector<VideoDataOutputRef> outputs_;
  SessionPreset preset_ = SessionPreset::High;
  bool running_ = false;
  std::unique_ptr<capture::FramePacer> pacer_;
  sim::LiveCount live_{"capture_session"};
};

// Sessions belong to their callers and stay registered across a reset; devices, permission,
// pending answers and counts start afresh.
void reset_world(World& w) {
  std::vector<std::function<void(bool)>> dropped;
  {
    std::lock_guard lock(w.mutex);
    w.set_devices({capture::synthetic_camera()});
    w.permission = {};
    w.status = AuthorizationStatus::Authorized;
    // Moved out rather than cleared here: destroying a completion may run destructors of what it
    // captured, and those could need this mutex.
    dropped.swap(w.pending);
    w.stats = {};
  }
  w.join_answers();
  dropped.clear();  // destroyed unrun, outside the lock
}

World& world() {
  // Built once on first use, even with several threads arriving together. The devices are set
  // without the lock because no other thread can reach the instance yet, and the reset hook is
  // registered just this once.
  static World* w = [] {
    static World instance;
    instance.set_devices({capture::synthetic_camera()});
    sim::on_reset([] { reset_world(world()); });
    return &instance;
  }();
  return *w;
}

std::shared_ptr<SimDevice> find_device(const std::string& unique_id) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  for (const auto& d : w.devices) {
    // With duplicate ids the first device in the list wins.
    if (d->unique_id() == unique_id) return d;
  }
  return nullptr;
}

void run_answer(std::function<void(bool)> completion, bool granted) {
  auto& w = world();
  {
    std::lock_guard lock(w.mutex);
    // Set before the completion runs, so a completion that asks for the authorization status sees
    // the new answer.
    w.status = granted ? AuthorizationStatus::Authorized : AuthorizationStatus::Denied;
  }
  // Called without the lock, because a completion may call back into this module, for example to
  // look for cameras.
  completion(granted);
}

}  // namespace

bool has_video_media_type() {
  return sim::check("AVMediaTypeVideo") == 0;
}

std::vector<DeviceRef> discover_video_devices(std::span<const DeviceType> types) {
  if (sim::check("AVCaptureDeviceDiscoverySession.devices") != 0) return {};
  auto& w = world();
  std::lock_guard lock(w.mutex);
  std::vector<DeviceRef> out;
  for (const auto& d : w.devices) {
    // The result follows the order of the device list, not that of `types`; an empty `types` finds
    // nothing.
    if (std::ranges::find(types, d->device_type()) != types.end()) out.push_back(d);
  }
  return out;
}

DeviceRef device_with_unique_id(const std::string& unique_id) {
  if (sim::check("AVCaptureDevice.deviceWithUniqueID") != 0) return nullptr;
  return find_device(unique_id);
}

AuthorizationStatus authorization_status_for_video() {
  // The result is ignored, so a scripted status cannot make this query fail.
  sim::check("AVCaptureDevice.authorizationStatusForMediaType");
  auto& w = world();
  std::lock_guard lock(w.mutex);
  return w.status;
}

void request_access_for_video(std::function<void(bool)> completion_handler) {
  sim::check("AVCaptureDevice.requestAccessForMediaType");
  auto& w = world();
  capture::PermissionScript script;
  {
    std::lock_guard lock(w.mutex);
    // Copied so that a completion may call set_permission without disturbing the answer in
    // progress.
    script = w.permission;
  }
  switch (script.answer) {
    case capture::Answer::AtOnce:
      run_answer(std::move(completion_handler), script.granted);
      return;
    case capture::Answer::Twice:
      // The first run gets a copy, since moving the completion here would leave nothing to call
      // the second time.
      run_answer(completion_handler, script.granted);
      run_answer(std::move(completion_handler), script.granted);
      return;
    case capture::Answer::Later: {
      std::lock_guard lock(w.mutex);
      // The thread keeps its own copy of the script, so a later set_permission changes neither its
      // delay nor its answer. It is stored to be joined on reset or at exit.
      w.answer_threads.emplace_back([c = std::move(completion_handler), script]() mutable {
        std::this_thread::sleep_for(script.delay);
        run_answer(std::move(c), script.granted);
      });
      return;
    }
    case capture::Answer::Never: {
      std::lock_guard lock(w.mutex);
      // Kept until answer_pending runs it or a reset destroys it unrun.
      w.pending.push_back(std::move(completion_handler));
      return;
    }
    case capture::Answer::Dropped:
      return;  // the block goes out of scope unrun
  }
}

std::expected<DeviceInputRef, Error> device_input_with_device(const DeviceRef& device) {
  // Comes before the null test, so a scripted status wins even when no device is given.
  if (const auto status = sim::check("AVCaptureDeviceInput.deviceInputWithDevice")) {
    return std::unexpected(error_for(status));
  }
  if (!device) return std::unexpected(error_for(-11814));  // device not available
  return std::make_shared<SimInput>(device);
}

VideoDataOutputRef make_video_data_output() {
  if (sim::check("AVCaptureVideoDataOutput.init") != 0) return nullptr;
  return std::make_shared<SimOutput>();
}

CaptureSessionRef make_capture_session() {
  if (sim::check("AVCaptureSession.init") != 0) return nullptr;
  // Made before the world's lock is taken: the session's constructor locks the same mutex, which
  // is not recursive.
  auto session = std::make_shared<SimSession>();
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.last_session = session;
  return session;
}

}  // namespace orvanta::platform::av

namespace orvanta::platform::sim::capture {

using av::world;

DeviceSpec synthetic_camera() {
  // The order of the formats matters: SimDevice makes the first one active, so this camera starts
  // at 1280 x 720.
  return {kSyntheticCameraId,
          kSyntheticCameraName,
          av::DeviceType::BuiltInWideAngleCamera,
          {FormatSpec{1280, 720, {RangeSpec{1, 30}}}, FormatSpec{640, 480, {RangeSpec{1, 30}}}},
          Source::Synthetic};
}

void set_devices(std::vector<DeviceSpec> devices) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  // Sessions that already have an input keep their old device, and deliver() still finds them by
  // its id.
  w.set_devices(std::move(devices));
}

void set_permission(PermissionScript script) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.permission = script;
  w.status = script.status;
}

int answer_pending(bool granted) {
  auto& w = world();
  std::vector<std::function<void(bool)>> pending;
  {
    std::lock_guard lock(w.mutex);
    // Swapped out, so a completion that requests access again lands in a fresh list and not in the
    // one being walked.
    pending.swap(w.pending);
  }
  // Joined at once, which makes capturing by reference sound and means the completions have run
  // when this returns.
  std::thread([&] {
    for (auto& c : pending) av::run_answer(std::move(c), granted);
  }).join();
  // Moving the elements out left the vector's length unchanged, so this is still the number
  // answered.
  return static_cast<int>(pending.size());
}

int deliver(const std::string& unique_id, const cm::SampleBufferRef& sample) {
  std::vector<av::SimSession*> sessions;
  auto& w = world();
  {
    std::lock_guard lock(w.mutex);
    // Copied because hand_out takes a session's mutex and then the world's; calling it with the
    // world locked would deadlock.
    sessions = w.sessions;
  }
  // Sessions unregister themselves under the world lock before they go; tests deliver from the
  // thread that owns them, so none goes away while this runs.
  int taken = 0;
  for (auto* s : sessions) {
    // Counts outputs, not sessions: two running sessions on this device with one idle output each
    // answer 2.
    if (s->has_device(unique_id)) taken += s->hand_out(sample);
  }
  return taken;
}

cm::SampleBufferRef make_sample(std::uint32_t width, std::uint32_t height,
                                std::uint32_t pixel_format, cm::Time presentation) {
  auto made = cv::create_pixel_buffer(width, height, pixel_format);
  if (made.status != cv::kSuccess || !made.value) return nullptr;
  auto& buffer = *made.value;
  if (buffer.lock_base_address(false) != cv::kSuccess) return nullptr;
  // A scripted buffer may have no memory or rows shorter than the pixels: only what fits is drawn.
  if (pixel_format == cv::kPixelFormatBGRA && buffer.base_address() != nullptr &&
      buffer.bytes_per_row() >= static_cast<std::size_t>(width) * 4) {
    for (std::uint32_t y = 0; y < height; ++y) {
      // Rows are found by the buffer's own stride, which may be longer than width x 4.
      auto* row = buffer.base_address() + y * buffer.bytes_per_row();
      for (std::uint32_t x = 0; x < width; ++x) {
        const auto p = pattern_pixel(x, y);
        // Lowest byte first, which is blue, green, red, alpha in memory.
        for (int c = 0; c < 4; ++c) row[x * 4 + c] = static_cast<std::uint8_t>(p >> (8 * c));
      }
    }
  }
  buffer.unlock_base_address(false);
  auto format = cm::create_video_format_description(made.value);
  // The sample is declared 1/30 long whatever the presentation times of its neighbours.
  const cm::SampleTiming timing{cm::Time::make(1, 30), presentation, cm::Time::invalid()};
  return cm::create_sample_buffer_for_image(made.value, true, format.value, timing).value;
}

std::uint32_t pattern_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  // Unsigned arithmetic, so overflow wraps in a defined way. The seed is added to y and thus
  // shifts the pattern by rows: seed 1 at row 0 equals seed 0 at row 1.
  std::uint32_t h = x * 0x9E3779B1u ^ (y + seed) * 0x85EBCA77u;
  h ^= h >> 15;
  // Forces alpha to 255. Pixel (1, 0) with seed 0 starts as 0x9E3779B1, becomes 0x9E3645DF after
  // the shift and ends as 0xFF3645DF.
  return h | 0xff000000u;
}

void wait_idle() {
  std::vector<av::SimSession*> sessions;
  auto& w = world();
  {
    std::lock_guard lock(w.mutex);
    sessions = w.sessions;
  }
  // Waits just for what was queued before each drain; a running synthetic camera keeps adding
  // more. The raw pointers require that no session is destroyed meanwhile.
  for (auto* s : sessions) s->drain();
}

Stats stats() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  return w.stats;
}

DeviceState device_state(const std::string& unique_id) {
  auto d = av::find_device(unique_id);
  // An unknown id answers the default state rather than an error.
  return d ? d->state() : DeviceState{};
}

SessionState last_session() {
  auto& w = world();
  std::shared_ptr<av::SimSession> s;
  {
    std::lock_guard lock(w.mutex);
    // Null once the session is gone, which gives a default state. The reference outlives this lock
    // on purpose: if it were the last one, the session's destructor would need the same mutex.
    s = w.last_session.lock();
  }
  return s ? s->state() : SessionState{};
}

}  // namespace orvanta::platform::sim::capture
