// The application state that every command, the meeting camera watcher and the away shortcut reach
// the effects engine, the frame pipeline and the extension tracker through, and the settings road.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extension.h"
#include "image_load.h"
#include "locked.h"
#include "orvanta/capture/lib.h"
#include "orvanta/core/settings.h"
#include "pipeline.h"
#include "vcam.h"

namespace orvanta::desktop::state {

// Runs jobs one after another in the order they were posted, each turn on a thread that `spawn`
// hands out; no thread ever waits for a job ahead of it (a turn runs the queued jobs until none is
// left, and the next post starts a new turn).
class InOrder : public std::enable_shared_from_this<InOrder> {
 public:
  using Job = std::function<void()>;
  using Spawn = std::function<void(Job)>;

  void post(const Spawn& spawn, Job job);

 private:
  void drain();

  std::mutex mutex_;
  std::deque<Job> queue_;
  bool running_ = false;
};

// The picture file loader of the settings road (tests replace it).
using Loader = std::function<image_load::FrameResult(std::string_view path)>;

// Whether a picture key is blank: empty or only white space.
bool blank(std::string_view key);

// The key of a replacement picture that the page sends: the header's value when it is visible
// ASCII (bytes 32 to 126, or tab), else empty.
std::string picture_key_from_header(const std::string* header);

// The one managed application state. Copies share everything; the engine mutex is the one the
// pipeline renders under. Where both are held, the picture key is taken before the engine.
class AppState {
 public:
  AppState(pipeline::SharedEngine engine, std::shared_ptr<pipeline::Pipeline> pipeline,
           std::shared_ptr<extension::ExtensionTracker> tracker,
           Loader loader = image_load::load_background);

  // Applies a record and answers the engine's (clamped) copy; a picture file that fails to load
  // answers the loader's sentence, with the record applied and the old picture and key kept.
  std::expected<core::Settings, std::string> set_settings(core::Settings settings);
  // The engine's current record.
  core::Settings get_settings() const;
  // The main window's replacement picture under its "window:" key (the raw request header).
  std::expected<void, std::string> set_window_picture(std::span<const std::uint8_t> bytes,
                                                      const std::string* key_header);
  // Decodes the away card (a PNG) and hands it to the engine.
  std::expected<void, std::string> set_away_card(std::span<const std::uint8_t> bytes);
  void set_away(bool on);

  // The system's real cameras, or "Could not list the cameras: {}".
  std::expected<std::vector<capture::CameraInfo>, std::string> list_native_cameras() const;
  // Starts the pipeline from the camera once the virtual camera device exists; answers the
  // status then.
  std::expected<vcam::VcamStatus, std::string> start_virtual_camera(std::string_view camera_id);
  // Never waits for a start or stop in progress, and takes neither the engine nor the key.
  vcam::VcamStatus virtual_camera_status() const;

  const pipeline::SharedEngine& engine() const { return engine_; }
  const std::shared_ptr<pipeline::Pipeline>& pipeline() const { return pipeline_; }
  const std::shared_ptr<extension::ExtensionTracker>& tracker() const { return tracker_; }
  // The key of the picture that the engine holds; empty when it holds none.
  std::optional<std::string> picture_key() const;
  // Where settings records queue so that they land in the order they were dispatched.
  InOrder& settings_order() const { return *settings_order_; }

 private:
  pipeline::SharedEngine engine_;
  std::shared_ptr<pipeline::Pipeline> pipeline_;
  std::shared_ptr<extension::ExtensionTracker> tracker_;
  std::shared_ptr<Locked<std::optional<std::string>>> picture_key_;
  std::shared_ptr<InOrder> settings_order_;
  Loader loader_;
};

}  // namespace orvanta::desktop::state
