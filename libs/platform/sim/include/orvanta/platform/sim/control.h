// Test control of the Linux stand-in: scripted failures, live-object counts and a reset.
// Adapter code never includes this; tests and the app's run on the stand-in do.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvanta::platform::sim {

// A scripted status that makes a call answer success but hand back no object (a creation that
// returns no error and no buffer), so the adapters' "is missing" paths can be reached.
inline constexpr std::int32_t kAnswerMissing = INT32_MIN;

// Makes the nth call (1 = the next one) of the platform call named `call` answer `status`
// instead of doing its work; `times` calls in a row fail from there.
void fail_call(std::string_view call, std::int32_t status, int nth = 1, int times = 1);

// How many calls of `call` were made since the last reset.
int call_count(std::string_view call);

// How many objects of a kind (for example "pixel_buffer", "capture_session") are alive.
int live_objects(std::string_view kind);

// Forgets every script and count and puts each stand-in back in its first state.
void reset();

// Each stand-in module registers what it must forget on reset.
void on_reset(std::function<void()> hook);

}  // namespace orvanta::platform::sim
