// The analysis services' worker threads: detached, named, and the service waits a bounded time
// for the worker's first word (whether its model works).
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "channel.h"

namespace orvanta::desktop::worker_thread {

inline std::atomic<int>& live_workers() {
  static std::atomic<int> count{0};
  return count;
}

// Workers whose thread has not ended yet, with everything they owned (their model included):
// a worker ends once its service is gone.
inline int running() {
  return live_workers().load();
}

// Starts `body` on a detached thread named `name` (at most 15 bytes, as the system keeps it);
// false when the thread could not be started.
inline bool spawn_detached(std::string name, std::function<void()> body) {
  live_workers().fetch_add(1);
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      {
        const auto run = std::move(body);  // gone, with all it holds, before the count drops
        try {
          run();
        } catch (...) {
          // The thread top: a failure outside a job's own guard ends the worker quietly; its
          // service then answers that the worker is not running.
        }
      }
      live_workers().fetch_sub(1);
    }).detach();
    return true;
  } catch (const std::exception&) {
    live_workers().fetch_sub(1);
    return false;
  }
}

// The ready report within `limit`: false on time-out or when the worker hung up first.
inline bool await_ready(channel::Receiver<bool>& ready, std::chrono::milliseconds limit) {
  return ready.recv_for(limit).value_or(false);
}

}  // namespace orvanta::desktop::worker_thread
