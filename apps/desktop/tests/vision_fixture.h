// Test help for the analysis services' timelines: a request on a thread of its own, and a
// bounded wait for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_fixture.h"
#include "orvanta/platform/sim/control.h"
#include "worker_thread.h"

namespace orvanta::desktop::testing {

// Runs `request` on its own thread; get() waits for the sentence it answered.
class Background {
 public:
  explicit Background(std::function<std::string()> request)
      : thread_([this, request = std::move(request)] { said_ = request(); }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string get() {
    if (thread_.joinable()) thread_.join();
    return said_;
  }

 private:
  std::string said_;
  std::thread thread_;
};

// An "OVI1" request body around the picture.
inline std::vector<std::uint8_t> ovi1(std::uint32_t id, std::uint32_t quality, std::uint32_t epoch,
                                      const std::vector<std::uint8_t>& picture) {
  std::vector<std::uint8_t> body = {'O', 'V', 'I', '1'};
  for (const std::uint32_t word : {id, quality, epoch}) {
    for (int shift = 0; shift < 32; shift += 8) {
      body.push_back(static_cast<std::uint8_t>(word >> shift));
    }
  }
  body.insert(body.end(), picture.begin(), picture.end());
  return body;
}

// Whether the condition came true within the patience; never what a test measures.
template <typename F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The analysis services' tests: the stand-in afresh before each, and after each the stand-in's
// gates open and every worker ended, so that no worker still runs when the process ends.
class VisionTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::sim::reset(); }
  void TearDown() override {
    platform::sim::reset();
    EXPECT_TRUE(eventually([] { return worker_thread::running() == 0; }));
    platform::sim::reset();
  }
};

}  // namespace orvanta::desktop::testing
