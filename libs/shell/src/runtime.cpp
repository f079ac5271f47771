// The runtime's two pools: io_contexts run by threads of their own, ended without joining the
// thread that ends them (the last handle on the application may go on a pool thread).
#include "orvanta/shell/runtime.h"

#include <pthread.h>

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "orvanta/core/log.h"

namespace orvanta::shell {

namespace detail {

struct Pool {
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      context.get_executor()};
  std::vector<std::thread> threads;
};

boost::asio::io_context& pool_context(Pool& pool) {
  return pool.context;
}

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

void log_task_failure(std::exception_ptr failure) {
  core::log::logger("orvanta_shell")->error("A task failed: {}", failure_text(failure));
}

namespace {

std::shared_ptr<Pool> start_pool(std::size_t threads, const char* name) {
  auto pool = std::make_shared<Pool>();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
    // Each thread keeps the pool alive until it leaves run(): a thread left detached by an
    // end from inside the pool still returns into a living io_context.
    pool->threads.emplace_back([pool, name]() mutable {
      pthread_setname_np(pthread_self(), name);
      pool->context.run();
      pool.reset();
    });
  }
  return pool;
}

void stop_pool(Pool& pool) {
  pool.guard.reset();
  pool.context.stop();
  for (auto& t : pool.threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  pool.threads.clear();
}

}  // namespace
}  // namespace detail

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : tasks_(detail::start_pool(task_threads, "orvanta-task")),
      blocking_(detail::start_pool(blocking_threads, "orvanta-block")) {}

Runtime::~Runtime() {
  detail::stop_pool(*blocking_);
  detail::stop_pool(*tasks_);
}

}  // namespace orvanta::shell
