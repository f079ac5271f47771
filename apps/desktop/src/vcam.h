// What the user is told about the virtual camera, whether this bundle carries the camera
// extension and where the system says it stands, and the one rule that words a device error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "extension.h"
#include "orvanta/core/error.h"
#include "orvanta/platform/process.h"
#include "pipeline_state.h"

namespace orvanta::desktop::vcam {

// The detail of a user sentence for a device error: the unsupported kind reads
// "not available on this system yet ({})", the other kinds their own text without its prefix.
std::string describe(const core::OrvantaError& error);

enum class VcamState : std::uint8_t {
  Unsupported = 0,
  NotInstalled = 1,
  NeedsApproval = 2,
  Finishing = 3,
  NeedsRestart = 4,
  Ready = 5,
  Running = 6,
  Error = 7,
};

// "unsupported", "not_installed", "needs_approval", "finishing", "needs_restart", "ready",
// "running", "error".
std::string_view text(VcamState state);

// The reply of the status commands: what the pages show about the virtual camera.
struct VcamStatus {
  VcamState state = VcamState::NotInstalled;
  std::string message;
  float fps = 0;  // frames pushed during the last second; 0 unless running
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_dropped = 0;
  std::optional<std::string> camera_name;  // the camera the pipeline reads from

  // {"state":…,"message":…,"fps":…,"frames_sent":…,"frames_dropped":…,"camera_name":…} in that
  // order, no white space; fps in the shortest form that reads back to the same 32-bit float.
  std::string to_json() const;
  bool operator==(const VcamStatus&) const = default;
};

// The status for the pipeline's snapshot, the tracker's phase (as `ExtensionTracker::phase`
// reads it), whether this system has a virtual camera at all, and whether the device is present.
// The first rule that holds decides; never fails.
VcamStatus compute_status(const extension::ExtensionPhase& phase,
                          const pipeline::Snapshot& snapshot, bool supported, bool installed);

// Whether the bundle that holds `executable` (Contents/MacOS/<executable>) carries a camera
// extension: a directory with the extension "systemextension" in
// Contents/Library/SystemExtensions. Without an argument, for the running executable.
bool extension_bundled();
bool extension_bundled(const std::filesystem::path& executable);

// Where the system says the bundled extension stands, from /usr/bin/systemextensionsctl's
// listing: RebootPending (activated and enabled, though the device may not show yet),
// AwaitingApproval, or nothing (none bundled, the tool failed, or nothing to report). Blocks
// while the tool runs, within `limits`.
std::optional<extension::ExtensionPhase> system_extension_phase();
std::optional<extension::ExtensionPhase> system_extension_phase(
    const std::filesystem::path& executable, const platform::process::Limits& limits = {});

// The phase that a listing of the extensions shows for `identifier` (the pure part of
// `system_extension_phase`): every line that names the identifier as a whole word counts, by the
// text after its last "["; "activated enabled" on any line wins over "waiting for user".
// Invalid UTF-8 is read as U+FFFD.
std::optional<extension::ExtensionPhase> phase_from_listing(std::string_view listing,
                                                            std::string_view identifier);

// The text with every invalid stretch of UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The meetings_available command: whether this bundle carries the camera extension. The reply
// is this bool, which the command table writes as the JSON boolean true or false.
bool meetings_available();

}  // namespace orvanta::desktop::vcam
