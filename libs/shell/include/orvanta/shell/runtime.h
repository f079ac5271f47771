// The async runtime: a multi-thread pool for tasks and a pool for blocking work. A task hands
// blocking work to the pool with a continuation, which runs as a new task when the work is
// done, so no task worker waits for a blocking job.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace orvanta::shell {

// What a blocking job answers: its value, or the text of the failure that ended it.
template <typename T>
using Joined = std::expected<T, std::string>;

namespace detail {
struct Pool;
boost::asio::io_context& pool_context(Pool& pool);
// Logs a failure that escaped a task (the thread top of the runtime).
void log_task_failure(std::exception_ptr failure);
std::string failure_text(std::exception_ptr failure);
}  // namespace detail

class Runtime {
 public:
  // At least one thread each.
  Runtime(std::size_t task_threads, std::size_t blocking_threads);
  // Ends both pools: queued work that has not started is dropped. Safe from a pool thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a task on the task pool.
  template <typename F>
  void spawn(F task) {
    boost::asio::post(detail::pool_context(*tasks_), [task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
        detail::log_task_failure(std::current_exception());
      }
    });
  }

  // Runs work on the blocking pool, then `then(result)` as a task on the task pool. An exception
  // that ends the work becomes the result's error text. Work dropped unstarted (the runtime
  // ends) never continues.
  template <typename F, typename Then>
  void spawn_blocking(F work, Then then) {
    using R = std::invoke_result_t<F&>;
    boost::asio::post(detail::pool_context(*blocking_),
                      [tasks = tasks_, work = std::move(work), then = std::move(then)]() mutable {
                        Joined<R> out = run_caught<R>(work);
                        boost::asio::post(detail::pool_context(*tasks),
                                          [then = std::move(then), out = std::move(out)]() mutable {
                                            try {
                                              then(std::move(out));
                                            } catch (...) {
                                              detail::log_task_failure(std::current_exception());
                                            }
                                          });
                      });
  }

  // Runs work on the blocking pool without waiting for it.
  template <typename F>
  void spawn_blocking_detached(F work) {
    boost::asio::post(detail::pool_context(*blocking_), [work = std::move(work)]() mutable {
      try {
        work();
      } catch (...) {
        detail::log_task_failure(std::current_exception());
      }
    });
  }

 private:
  template <typename R, typename F>
  static Joined<R> run_caught(F& job) {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        return {};
      } else {
        return job();
      }
    } catch (...) {
      return std::unexpected(detail::failure_text(std::current_exception()));
    }
  }

  std::shared_ptr<detail::Pool> tasks_;
  std::shared_ptr<detail::Pool> blocking_;
};

}  // namespace orvanta::shell
