// The async runtime: a multi-thread pool for tasks and a pool for blocking work. A task that is
// a coroutine waits for a blocking job with co_await, leaving its worker free meanwhile.
#pragma once

// <utility> first: the coroutine headers of this Boost use std::exchange without including it.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>

namespace orvanta::shell {

// A task body that can co_await blocking jobs.
using Task = boost::asio::awaitable<void>;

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

  // Runs a task on the task pool: a plain function, or a function giving a Task.
  template <typename F>
  void spawn(F task) {
    auto& ctx = detail::pool_context(*tasks_);
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, Task>) {
      boost::asio::co_spawn(ctx, std::move(task), [](std::exception_ptr failure) {
        if (failure) detail::log_task_failure(failure);
      });
    } else {
      boost::asio::post(ctx, [task = std::move(task)]() mutable {
        try {
          task();
        } catch (...) {
          detail::log_task_failure(std::current_exception());
        }
      });
    }
  }

  // Runs work on the blocking pool; co_await the result inside a Task. An exception that ends
  // the work becomes the error text. A job dropped unstarted (the runtime ends) never resumes.
  template <typename F>
  auto spawn_blocking(F work) -> boost::asio::awaitable<Joined<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    using Out = Joined<R>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Out)>(
        [pool = blocking_](auto handler, F job) {
          boost::asio::post(detail::pool_context(*pool),
                            [handler = std::move(handler), job = std::move(job)]() mutable {
                              Out out = run_caught<R>(job);
                              // Resume the task on its own pool, not on this blocking thread.
                              auto executor = boost::asio::get_associated_executor(handler);
                              boost::asio::post(executor, [handler = std::move(handler),
                                                           out = std::move(out)]() mutable {
                                std::move(handler)(std::move(out));
                              });
                            });
        },
        boost::asio::use_awaitable, std::move(work));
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
