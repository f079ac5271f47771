// Serial queues on a thread each, and a main queue that the main run loop drains.
#include "orvanta/platform/dispatch.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace orvanta::platform {
namespace {

// One thread takes blocks from the front of the deque, so they run one at a time in the order they
// were queued.
class ThreadQueue final : public SerialQueue {
 public:
  explicit ThreadQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::jthread([this] { run(); });
  }
  // The flag is set under the mutex so that the worker cannot miss it between testing its
  // condition and going to sleep. Destroying thread_ then joins, so the destructor waits until the
  // blocks still queued have run.
  ~ThreadQueue() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
  }
  const std::string& label() const override { return label_; }
  void async(std::function<void()> block) override {
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(block));
    }
    wake_.notify_one();
  }
  // Waits for the block and for those queued before it. The captures by reference hold because
  // this frame stays until the promise is set. It must not be called from a block on the same
  // queue: the one thread would be waiting for itself.
  void sync(std::function<void()> block) override {
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
      block();
      done.set_value();
    });
    finished.wait();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> block;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closing_ || !blocks_.empty(); });
        if (blocks_.empty()) return;  // closing, and everything queued has run
        block = std::move(blocks_.front());
        blocks_.pop_front();
      }
      // Run with the mutex released, so a block may queue more work here.
      block();
    }
  }

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> blocks_;
  bool closing_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> blocks;
};

MainQueue& main_queue() {
  static MainQueue q;
  return q;
}

}  // namespace

std::unique_ptr<SerialQueue> make_serial_queue(std::string label) {
  return std::make_unique<ThreadQueue>(std::move(label));
}

void main_queue_async(std::function<void()> block) {
  auto& q = main_queue();
  std::lock_guard lock(q.mutex);
  q.blocks.push_back(std::move(block));
}

// Takes the lock afresh for each block and runs it unlocked, so a block may queue others, which
// run in the same drain. With two queued, the first of which adds one more, the answer is 3.
int main_queue_drain() {
  int ran = 0;
  for (;;) {
    std::function<void()> block;
    {
      auto& q = main_queue();
      std::lock_guard lock(q.mutex);
      if (q.blocks.empty()) return ran;
      block = std::move(q.blocks.front());
      q.blocks.pop_front();
    }
    block();
    ++ran;
  }
}

}  // namespace orvanta::platform
