/*
 * Tells how far the meeting camera has got, as one status with a sentence for the user.
 * compute_status works only on its arguments and weighs them in a fixed order: platform support,
 * then the pipeline, then the device, then the installation phase. That phase can be read back
 * from the system: the extension's file name in the bundle gives the identifier, a listing tool is
 * run, and phase_from_listing looks for the identifier in its output. The UTF-8 stepper serves the
 * text helpers on that path, because file names and tool output may hold invalid bytes. Nothing is
 * remembered between calls.
 */
#include "vcam.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "orvanta/core/camera_extension.h"
#include "orvanta/core/json_write.h"

namespace orvanta::desktop::vcam {
namespace {

namespace fs = std::filesystem;
namespace camera_extension = core::camera_extension;
using pipeline::PipelineState;

// An absolute path, so the search path of the environment has no say in which program runs.
constexpr std::string_view kListingTool = "/usr/bin/systemextensionsctl";

// The extensions folder inside Contents (whatever the folder two levels above the executable is
// called, it stands for Contents).
constexpr std::string_view kContentsPrefix = "Contents/";
// The prefix is cut off below by its length alone, so a folder that began differently would
// silently lose the wrong characters; this stops the build instead.
static_assert(camera_extension::kBundleFolder.starts_with(kContentsPrefix));
constexpr std::string_view kExtensionsFolder =
    camera_extension::kBundleFolder.substr(kContentsPrefix.size());

// One step through UTF-8 text: a code point, or an invalid stretch (the longest start of a
// sequence that could still have been valid, at least one byte) that reads as U+FFFD.
struct Step {
  char32_t code_point;
  // At least 1 in each result, which is what makes the loops that advance by it end.
  std::size_t length;
  bool valid;
};

// Needs i below text.size(), as the lead byte is read without a check.
Step step_at(std::string_view text, std::size_t i) {
  // char may be signed; without the cast, bytes from 0x80 up could turn into huge values and miss
  // the ranges below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  int continuations = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the first
  // continuation, and the loop then widens it again.
  unsigned low = 0x80;
  unsigned high = 0xBF;
  char32_t code_point = 0;
  // 0xC0 and 0xC1 are left out, since they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    // A continuation byte without a lead, or a byte that begins no sequence, is a stretch of its
    // own.
    return {U'\uFFFD', 1, false};
  }
  std::size_t length = 1;
  for (int k = 0; k < continuations; ++k) {
    // The text ends inside a sequence; the bytes read so far make one invalid stretch.
    if (i + length >= text.size()) return {U'\uFFFD', length, false};
    const unsigned next = byte(i + length);
    // The byte that does not fit is not counted, so the next step reads it afresh: E2 82 41 gives
    // one invalid stretch of two bytes and then the letter A.
    if (next < low || next > high) return {U'\uFFFD', length, false};
    // Each continuation adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC,
    // the euro sign.
    code_point = (code_point << 6) | (next & 0x3F);
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, length, true};
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto step = step_at(text, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto step = step_at(text, i);
    if (step.valid) {
      // The original bytes are copied, so valid text comes back unchanged.
      out.append(text.substr(i, step.length));
    } else {
      // U+FFFD in UTF-8, once for each invalid stretch. It can be longer than what it replaces, so
      // the result may outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

namespace {

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Whether `word` is one of the white-space separated words of `line` (valid UTF-8).
bool has_word(std::string_view line, std::string_view word) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size();) {
    // A made-up space one step past the end closes the last word, so it needs no code of its own.
    const auto step = i < line.size() ? step_at(line, i) : Step{U' ', 1, true};
    if (is_white_space(step.code_point)) {
      // The whole word has to match, so "com.example.cam" is not found in "com.example.camera".
      // The test i > start passes over the gaps between adjoining white space.
      if (i > start && line.substr(start, i - start) == word) return true;
      start = i + step.length;
    }
    i += step.length;
  }
  return false;
}

// Walks forward and moves end past each character that is not white space, because step_at reads
// only from the start of a character. "ab" with two spaces after it gives end 2, and text of white
// space alone gives an empty view.
std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = step_at(text, i);
    i += step.length;
    if (!is_white_space(step.code_point)) end = i;
  }
  return text.substr(0, end);
}

// The Contents folder of the bundle whose executable is Contents/MacOS/<executable>.
std::optional<fs::path> contents_of(fs::path path) {
  // /Applications/Orvanta.app/Contents/MacOS/orvanta loses its last two parts and leaves
  // /Applications/Orvanta.app/Contents; the folder names themselves are not checked.
  for (int level = 0; level < 2; ++level) {
    if (!path.has_relative_path()) return std::nullopt;  // a root has no parent
    path = path.parent_path();
  }
  return path;
}

// The entries of the bundle's extension folder, in order of their names: the system lists a
// folder in no particular order, and "the first" must not change from one launch to the next.
std::optional<std::vector<fs::path>> extension_entries(const fs::path& executable) {
  const auto contents = contents_of(executable);
  if (!contents) return std::nullopt;
  std::error_code error;
  fs::directory_iterator it(*contents / kExtensionsFolder, error);
  // A folder that cannot be opened gives no list, while an empty folder gives an empty one.
  if (error) return std::nullopt;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // An error on the way ends the listing, and the entries read so far are kept.
    if (error) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return entries;
}

// The file name without its extension when the extension is exactly "systemextension" (a name
// that only starts with a dot has no extension).
std::optional<std::string> extension_stem(const fs::path& entry) {
  const std::string name = entry.filename().native();
  // The last dot counts, because the stem is an identifier with dots of its own:
  // "com.example.cam.systemextension" gives "com.example.cam".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (std::string_view(name).substr(dot + 1) != camera_extension::kBundleExtension) {
    return std::nullopt;
  }
  return name.substr(0, dot);
}

std::optional<fs::path> running_executable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

// With the pipeline idle and no device: what the installation has reached.
std::pair<VcamState, std::string> idle_row(const extension::ExtensionPhase& phase) {
  if (std::holds_alternative<extension::AwaitingApproval>(phase)) {
    return {VcamState::NeedsApproval,
            "In System Settings, under Camera Extensions, turn on Orvanta. Then come back here."};
  }
  if (std::holds_alternative<extension::Activated>(phase)) {
    return {VcamState::Finishing, "Finishing setup\u2026"};
  }
  if (std::holds_alternative<extension::RebootPending>(phase)) {
    return {VcamState::NeedsRestart, "Restart your Mac to finish setting up the meeting camera."};
  }
  // A failed installation still reads as not installed; only the sentence tells what went wrong.
  if (const auto* failed = std::get_if<extension::Failed>(&phase)) {
    return {VcamState::NotInstalled, failed->sentence};
  }
  // Any phase without a branch above ends up here.
  return {VcamState::NotInstalled,
          "The camera is not installed yet. Install it, then allow it in System Settings."};
}

}  // namespace

std::string describe(const core::OrvantaError& error) {
  if (error.kind() == core::OrvantaError::Kind::Unsupported) {
    return fmt::format("not available on this system yet ({})", error.detail());
  }
  return error.detail();
}

std::string_view text(VcamState state) {
  // Indexed by the enum's value, so the order has to follow VcamState; a value past the end reads
  // as "error".
  constexpr std::string_view kTexts[] = {"unsupported", "not_installed", "needs_approval",
                                         "finishing",   "needs_restart", "ready",
                                         "running",     "error"};
  const auto index = static_cast<std::size_t>(state);
  return index < std::size(kTexts) ? kTexts[index] : "error";
}

std::string VcamStatus::to_json() const {
  // Written by hand around the shared string and f32 writers: the counters are 64-bit.
  std::string out = "{\"state\":";
  core::json::append_string(out, text(state));
  out += ",\"message\":";
  core::json::append_string(out, message);
  out += ",\"fps\":";
  core::json::append_f32(out, fps);
  out += fmt::format(",\"frames_sent\":{},\"frames_dropped\":{},\"camera_name\":", frames_sent,
                     frames_dropped);
  // Without a name the key is written as null rather than left out, so a reader finds the same six
  // keys in each status.
  if (camera_name) {
    core::json::append_string(out, *camera_name);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

VcamStatus compute_status(const extension::ExtensionPhase& phase,
                          const pipeline::Snapshot& snapshot, bool supported, bool installed) {
  // Comes before everything else: without support the counters are zero and no camera is named,
  // whatever the snapshot holds.
  if (!supported) {
    return {VcamState::Unsupported,
            "The virtual camera is built for macOS first. Linux and Windows support is in "
            "progress.",
            0,
            0,
            0,
            std::nullopt};
  }
  // Sets the frame rate to 0; the running case alone replaces it, so no rate is shown for a camera
  // that is not running.
  const auto status = [&](VcamState state, std::string message) {
    return VcamStatus{state,
                      std::move(message),
                      0,
                      snapshot.frames_sent,
                      snapshot.frames_dropped,
                      snapshot.camera_name};
  };
  // The pipeline outranks the installation: a running one reads as running even when installed is
  // false. Only idle goes on to the checks below.
  switch (snapshot.state) {
    case PipelineState::Running: {
      // An error in a running pipeline changes the sentence but not the state; the same field
      // makes the whole message once the pipeline has failed.
      auto running = status(
          VcamState::Running,
          snapshot.last_error
              ? fmt::format("The virtual camera is on, but some pictures were not delivered: {}",
                            *snapshot.last_error)
              : std::string(
                    "The virtual camera is on. Choose Orvanta Camera in your meeting app."));
      running.fps = snapshot.fps;
      return running;
    }
    case PipelineState::Failed:
      return status(VcamState::Error, snapshot.last_error.value_or(
                                          "The virtual camera stopped because of an error."));
    // There is no state of its own for starting, so it is shown as ready with a different
    // sentence.
    case PipelineState::Starting:
      return status(VcamState::Ready, "Starting the camera\u2026");
    case PipelineState::Idle:
      break;
  }
  // A device that is present outranks the phase, so a tracker still awaiting approval does not
  // hide that the camera can be started.
  if (installed) {
    return status(VcamState::Ready,
                  "Ready. Start it, then choose Orvanta Camera in your meeting app.");
  }
  auto [state, message] = idle_row(phase);
  return status(state, std::move(message));
}

bool extension_bundled(const fs::path& executable) {
  const auto entries = extension_entries(executable);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [](const fs::path& entry) {
    std::error_code error;
    // The name alone is not enough: a plain file called like an extension does not count, and an
    // entry that cannot be examined counts as no folder instead of throwing.
    return extension_stem(entry) && fs::is_directory(entry, error);
  });
}

bool extension_bundled() {
  const auto executable = running_executable();
  return executable && extension_bundled(*executable);
}

std::optional<extension::ExtensionPhase> phase_from_listing(std::string_view listing,
                                                            std::string_view identifier) {
  // Owns the bytes that the views below point into, so it has to outlive the loop. Its invalid
  // bytes are already replaced, as has_word requires.
  const std::string text = lossy_utf8(listing);
  bool enabled = false;
  bool waiting = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    // Without a newline the length is npos, which takes all that is left, so an unterminated last
    // line is read too.
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!has_word(line, identifier)) continue;
    // The state is taken from the last bracket, as a name earlier in the line may hold one too: a
    // line ending in "[activated waiting for user]" gives "activated waiting for user".
    const auto bracket = line.rfind('[');
    if (bracket == std::string_view::npos) continue;
    std::string_view state = trim_end_white_space(line.substr(bracket + 1));
    while (state.ends_with(']')) state.remove_suffix(1);
    // Enabled needs the exact text, while waiting is also recognised inside a longer one.
    if (state == "activated enabled") {
      enabled = true;
    } else if (state.find("waiting for user") != std::string_view::npos) {
      waiting = true;
    }
  }
  // Several lines may name the same extension, and an enabled one wins over a waiting one. It
  // becomes a pending restart because compute_status looks at the phase only when no device is
  // present, and an enabled extension without its device still needs one.
  if (enabled) return extension::RebootPending{};
  if (waiting) return extension::AwaitingApproval{};
  return std::nullopt;
}

std::optional<extension::ExtensionPhase> system_extension_phase(
    const fs::path& executable, const platform::process::Limits& limits) {
  const auto entries = extension_entries(executable);
  if (!entries) return std::nullopt;
  std::optional<std::string> identifier;
  for (const auto& entry : *entries) {
    auto stem = extension_stem(entry);
    // A stem with invalid UTF-8 is passed over, because the listing has such bytes replaced and
    // could not match it.
    if (stem && valid_utf8(*stem)) {
      identifier = std::move(stem);
      break;
    }
  }
  if (!identifier) return std::nullopt;
  // The exit status says nothing that the listing does not.
  const auto listed = platform::process::run(std::string(kListingTool), {"list"}, limits);
  // Without a result from the tool no phase is claimed, which differs from finding the camera not
  // installed.
  if (!listed) return std::nullopt;
  return phase_from_listing(listed->standard_output, *identifier);
}

std::optional<extension::ExtensionPhase> system_extension_phase() {
  const auto executable = running_executable();
  if (!executable) return std::nullopt;
  return system_extension_phase(*executable);
}

// Asks only whether the bundle carries the extension, not whether it is installed or approved.
bool meetings_available() {
  return extension_bundled();
}

}  // namespace orvanta::desktop::vcam
