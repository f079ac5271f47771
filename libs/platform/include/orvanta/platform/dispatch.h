// Dispatch queues: a serial queue runs its blocks one at a time, in order, on a thread of its
// own; the main queue runs blocks on the main thread when its run loop turns.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvanta::platform {

class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  virtual const std::string& label() const = 0;
  // Queues a block; it runs after every block queued before it.
  virtual void async(std::function<void()> block) = 0;
  // Queues a block and waits until it has run (never call it from the queue itself).
  virtual void sync(std::function<void()> block) = 0;
};

// Dropping the queue lets the blocks already queued run, then ends its thread.
std::unique_ptr<SerialQueue> make_serial_queue(std::string label);

// Queues a block for the main thread.
void main_queue_async(std::function<void()> block);

// Runs what is queued for the main thread (the main run loop calls it; so do tests). Answers
// how many blocks ran.
int main_queue_drain();

}  // namespace orvanta::platform
