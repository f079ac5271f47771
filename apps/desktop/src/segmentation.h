// The person segmentation service for the page's preview: one "person-vision" worker that owns a
// person segmenter, one job at a time, a second request refused at once, every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/segmentation/person.h"
#include "orvanta/shell/app.h"
#include "orvanta/shell/paths.h"

namespace orvanta::desktop::segmentation {

// The application's module shares its name with the segmentation library; names it does not
// declare itself resolve to the library's, so `segmentation::Mask` keeps meaning the library's
// mask across the application.
using namespace ::orvanta::segmentation;
namespace person = ::orvanta::segmentation::person;

using Model = std::unique_ptr<person::PersonSegmenter>;
using Factory = std::function<person::Result<Model>()>;
// The "OVM1" reply bytes, or the sentence the page gets.
using Reply = std::expected<std::vector<std::uint8_t>, std::string>;

inline constexpr std::string_view kUnavailable = "Native person segmentation unavailable";
inline constexpr std::string_view kBusy = "Vision busy: stale frame dropped";
inline constexpr std::string_view kWorkerUnavailable = "Vision worker unavailable";
inline constexpr std::string_view kTimedOut = "Vision frame timed out";
inline constexpr std::string_view kPanicked = "Vision worker panicked; request reset";
inline constexpr std::string_view kNeedsBinary = "segment_person requires binary OVI1 body";
inline constexpr std::string_view kSnapshotTooLarge = "The diagnostics snapshot is too large.";

// The environment variable naming the preview's diagnostics file.
inline constexpr const char* kDiagnosticsVariable = "ORVANTA_DIAGNOSTICS";
// The longest diagnostics line written (the compact JSON, without its line feed).
inline constexpr std::size_t kMaxSnapshotBytes = 64 * 1024;

struct Timeouts {
  std::chrono::milliseconds ready{2000};  // the worker's report of a working model
  std::chrono::milliseconds reply{3000};  // one job's answer
};

// What segmenter_info answers.
struct SegmenterInfo {
  std::string backend;
  std::string quality;
  bool available = false;
  bool diagnostics = false;
  // {"backend":..,"quality":..,"available":..,"diagnostics":..}, in that order.
  std::string to_json() const;
};

class Segmentation {
 public:
  // Over the system's person segmenter. Blocks for at most `timeouts.ready` while the worker
  // makes its model; never fails (a model that is not ready in time makes it unavailable).
  static Segmentation create(Timeouts timeouts = {}, shell::EnvLookup env = shell::process_env);
  static Segmentation with_factory(Factory factory, Timeouts timeouts = {},
                                   shell::EnvLookup env = shell::process_env);

  // One "OVI1" body to its "OVM1" reply, on the caller's thread, waiting at most
  // `timeouts.reply` for the worker.
  Reply submit(std::vector<std::uint8_t> body) const;

  bool available() const;
  // Whether a job is in the worker (from its acceptance until the worker finished it).
  bool busy() const;
  // Reads the environment at every call.
  SegmenterInfo info() const;
  const shell::EnvLookup& env() const;

 private:
  struct Shared;
  explicit Segmentation(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  std::shared_ptr<Shared> s_;
};

// Appends the snapshot as one compact JSON line (object keys in byte order) to the file that
// ORVANTA_DIAGNOSTICS names; nothing without it. A line above 64 KiB is refused unwritten.
std::expected<void, std::string> write_diagnostics(const nlohmann::json& snapshot,
                                                   const shell::EnvLookup& env);

// The command bodies.
void segment_person_command(const shell::App& app, shell::Invoke& call);
void segmenter_info_command(const shell::App& app, shell::Invoke& call);
void segmentation_diagnostics_command(const shell::App& app, shell::Invoke& call);

}  // namespace orvanta::desktop::segmentation
