// The virtual-camera pipeline's state and the copy of its status that readers take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvanta::desktop::pipeline {

enum class PipelineState : std::uint8_t { Idle = 0, Starting = 1, Running = 2, Failed = 3 };

struct Snapshot {
  std::optional<std::string> camera_name;
  std::optional<std::string> last_error;
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_dropped = 0;
  float fps = 0;
  PipelineState state = PipelineState::Idle;
};

}  // namespace orvanta::desktop::pipeline
