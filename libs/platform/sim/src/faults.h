// Inside the stand-in: every platform call asks `check` first and answers the scripted status
// when there is one; objects that tests count hold a LiveCount.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::platform::sim {

// Counts the call and answers the scripted failure status for it, or 0.
std::int32_t check(std::string_view call);

// While one lives on a thread, the calls the stand-in makes for itself there (the camera
// extension's reader copying a frame) are neither counted nor failed: scripts and counts are the
// adapters' own.
class InternalCalls {
 public:
  InternalCalls();
  InternalCalls(const InternalCalls&) = delete;
  InternalCalls& operator=(const InternalCalls&) = delete;
  ~InternalCalls();
};

void add_live(std::string_view kind, int delta);

// Counts one live object of `kind` while it exists (copies count too).
class LiveCount {
 public:
  explicit LiveCount(std::string kind) : kind_(std::move(kind)) { add_live(kind_, 1); }
  LiveCount(const LiveCount& other) : kind_(other.kind_) { add_live(kind_, 1); }
  LiveCount& operator=(const LiveCount&) = delete;
  ~LiveCount() { add_live(kind_, -1); }

 private:
  std::string kind_;
};

}  // namespace orvanta::platform::sim
