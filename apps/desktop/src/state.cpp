/*
 * Applies settings, background pictures and the away card to the shared engine, starts the virtual
 * camera and reports its status, and runs queued jobs one after another. The key of the engine's
 * replacement picture is kept beside the engine; set_settings and set_window_picture change both
 * while they hold the key's lock, so the two agree. The key's lock is taken before the engine's,
 * and new code that needs both must keep this order, or two threads can block each other. Pictures
 * are read and decoded before the engine is locked, so that its other users do not wait for them.
 */
#include "state.h"

#include <exception>
#include <utility>

#include "orvanta/core/log.h"
#include "orvanta/vdevice_macos/vdevice_macos.h"

namespace orvanta::desktop::state {
namespace {

constexpr const char* kLogTarget = "orvanta_desktop::state";
constexpr std::string_view kWindowPrefix = "window:";
constexpr const char* kNotInstalled =
    "The camera is not installed yet. Use the setup steps above to install it.";
constexpr const char* kUnknownPicture = "Unknown background picture.";

// Unicode's White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `i` and its length in bytes; none for bytes that are not valid UTF-8 (which
// are never white space).
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // `i` must be below the text's size, since this byte is read unchecked.
  const unsigned lead = byte(i);
  if (lead < 0x80) return std::pair{char32_t(lead), std::size_t{1}};
  std::size_t length = 0;
  char32_t c = 0;
  // C0 and C1 could begin nothing but overlong forms, so they are left out here and the overlong
  // check below needs no two-byte case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut short by the end of the text is invalid; without this check the loop would read
  // past the end.
  if (i + length > text.size()) return std::nullopt;
  // Each further byte must look like 10xxxxxx and adds six bits: E3 80 80 gives 0x3, then 0xC0,
  // then 0x3000, which white_space accepts.
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms and surrogates are not characters.
  if ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000) || (c >= 0xD800 && c <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair{c, length};
}

}  // namespace

// The caller that finds running_ false starts the one drain, and others just add to the queue, so
// jobs run singly and in posting order. spawn is called after the lock is released, because a
// spawn that ran the function at once would otherwise block on the same mutex.
void InOrder::post(const Spawn& spawn, Job job) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (running_) return;  // the turn in progress takes it
    running_ = true;
  }
  // The captured pointer keeps the queue alive until drain ends, so an InOrder must be owned by a
  // shared_ptr.
  spawn([self = shared_from_this()] { self->drain(); });
}

void InOrder::drain() {
  for (;;) {
    Job job;
    {
      const std::lock_guard lock(mutex_);
      // The empty check and the clearing of running_ share one lock. A job posted before it is
      // seen here, and one posted after it starts a new turn, so none is left waiting.
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // The job runs without the lock, so it may post further jobs. An exception must not leave the
    // loop: running_ would stay true and later jobs would not run.
    try {
      job();
    } catch (const std::exception& e) {
      core::log::logger(kLogTarget)->error("A queued settings job failed: {}", e.what());
    } catch (...) {
      core::log::logger(kLogTarget)->error("A queued settings job failed");
    }
  }
}

// An empty key is blank, and so is a space followed by a tab; a space followed by "a" is not, nor
// is a key with invalid UTF-8.
bool blank(std::string_view key) {
  for (std::size_t i = 0; i < key.size();) {
    const auto step = decode(key, i);
    if (!step || !white_space(step->first)) return false;
    i += step->second;
  }
  return true;
}

// A missing header and one with a byte other than tab or printable ASCII both give an empty key,
// which set_window_picture refuses for want of the prefix.
std::string picture_key_from_header(const std::string* header) {
  if (header == nullptr) return {};
  for (const char c : *header) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return {};
  }
  return *header;
}

AppState::AppState(pipeline::SharedEngine engine, std::shared_ptr<pipeline::Pipeline> pipeline,
                   std::shared_ptr<extension::ExtensionTracker> tracker, Loader loader)
    : engine_(std::move(engine)),
      pipeline_(std::move(pipeline)),
      tracker_(std::move(tracker)),
      picture_key_(std::make_shared<Locked<std::optional<std::string>>>()),
      settings_order_(std::make_shared<InOrder>()),
      loader_(std::move(loader)) {}

std::expected<core::Settings, std::string> AppState::set_settings(core::Settings settings) {
  // Held until the return, across the load and the engine update, so that no other picture change
  // comes between choosing a picture and storing it.
  auto key = picture_key_->lock();

  std::optional<std::string> wanted;
  if (const auto* replace = std::get_if<core::BackgroundMode::Replace>(&settings.background.value);
      replace != nullptr && !blank(replace->image_path)) {
    wanted = replace->image_path;
  }

  // What the engine's picture becomes: none = untouched, a value = replaced (or cleared).
  std::optional<std::optional<core::VideoFrame>> picture;
  std::optional<std::string> error;
  if (!wanted) {
    // With no key the engine holds no picture set from here, so there is nothing to clear.
    if (key->has_value()) {
      picture.emplace(std::nullopt);
      key->reset();
    }
  } else if (*key == wanted) {
    // The engine holds this very picture already.
  } else if (wanted->starts_with(kWindowPrefix)) {
    // Such pictures arrive only through set_window_picture, which stores their key.
  } else {
    // Loaded before the engine lock is taken, so no frame waits for a file.
    auto loaded = loader_(*wanted);
    if (loaded) {
      picture.emplace(std::move(*loaded));
      *key = std::move(wanted);
    } else {
      // A failed load keeps the old key and picture. The settings are still applied below, and the
      // error is returned after that, so an error does not mean that nothing changed.
      error = std::move(loaded.error());
    }
  }

  auto engine = engine_->lock();
  engine->update_settings(std::move(settings));
  if (picture) engine->set_replacement_image(std::move(*picture));
  // Read back under the engine lock, since `settings` has been moved from.
  core::Settings copy = engine->settings();
  if (error) return std::unexpected(std::move(*error));
  return copy;
}

core::Settings AppState::get_settings() const {
  // The temporary lock lasts until the end of the statement, so the returned copy is made while
  // the engine is held.
  return engine_->lock()->settings();
}

// Stores a picture under a key such as "window:a". A later set_settings whose image_path is
// "window:a" finds the keys equal and keeps the picture; had it come first, it would have left the
// previous picture in place.
std::expected<void, std::string> AppState::set_window_picture(std::span<const std::uint8_t> bytes,
                                                              const std::string* key_header) {
  std::string key = picture_key_from_header(key_header);
  if (!key.starts_with(kWindowPrefix)) return std::unexpected(std::string(kUnknownPicture));
  auto decoded = image_load::decode_background(bytes);  // outside every lock
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  core::log::logger(kLogTarget)
      ->info("Replace picture from the window: {}, {}x{}", key, decoded->width, decoded->height);
  // The key stays locked until both picture and key are in place, so set_settings cannot compare
  // against a key that no longer matches the engine.
  auto held = picture_key_->lock();
  {
    auto engine = engine_->lock();
    engine->set_replacement_image(std::move(*decoded));
  }
  *held = std::move(key);
  return {};
}

std::expected<void, std::string> AppState::set_away_card(std::span<const std::uint8_t> bytes) {
  // Decoded before the engine is locked; a card that fails to decode leaves the current one as it
  // is.
  auto card = image_load::decode_overlay(bytes);
  if (!card) return std::unexpected(std::move(card.error()));
  engine_->lock()->set_away_card(std::move(*card));
  return {};
}

void AppState::set_away(bool on) {
  engine_->lock()->set_away(on);
}

std::expected<std::vector<capture::CameraInfo>, std::string> AppState::list_native_cameras() const {
  auto cameras = capture::list_cameras();
  if (!cameras)
    return std::unexpected("Could not list the cameras: " + vcam::describe(cameras.error()));
  return std::move(*cameras);
}

std::expected<vcam::VcamStatus, std::string> AppState::start_virtual_camera(
    std::string_view camera_id) {
  // Checked before the pipeline is touched, so a missing extension gets the sentence about the
  // setup steps rather than a start error.
  if (!vdevice_macos::is_extension_installed()) return std::unexpected(std::string(kNotInstalled));
  if (auto started = pipeline_->start(camera_id); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return virtual_camera_status();
}

// Worked out afresh at each call from the pipeline's snapshot, the tracker's phase and the
// installation check; nothing is cached here.
vcam::VcamStatus AppState::virtual_camera_status() const {
  const auto snapshot = pipeline_->snapshot();
  const auto phase = tracker_->phase();
  return vcam::compute_status(phase, snapshot, true, vdevice_macos::is_extension_installed());
}

std::optional<std::string> AppState::picture_key() const {
  return *picture_key_->lock();
}

}  // namespace orvanta::desktop::state
