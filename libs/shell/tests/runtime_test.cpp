// Tasks and blocking jobs: a task waits for a blocking job without holding its worker, so a
// runtime of one task thread and one blocking thread does not deadlock.
#include <future>
#include <latch>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fixture.h"
#include "orvanta/shell/app.h"

namespace orvanta::shell {
namespace {

App one_thread_each() {
  BuildOptions options;
  options.task_threads = 1;
  options.blocking_threads = 1;
  return testing::build(std::move(Builder().options(options)));
}

// A guard against a hang, never a measure of speed.
template <typename T>
bool finishes(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(ShellRuntime, ATaskWaitingForABlockingJobLeavesItsWorkerFree) {
  const App app = one_thread_each();
  std::promise<void> second_ran;
  auto second_ran_future = second_ran.get_future().share();
  std::promise<int> result;
  auto result_future = result.get_future();

  app.spawn([&app, &result, second_ran_future]() -> Task {
    // The job can only finish once another task has run on the single task thread.
    const auto joined = co_await app.spawn_blocking([second_ran_future] {
      second_ran_future.wait();
      return 42;
    });
    result.set_value(joined.value_or(-1));
  });
  app.spawn([&second_ran] { second_ran.set_value(); });

  ASSERT_TRUE(finishes(result_future));
  EXPECT_EQ(result_future.get(), 42);
}

TEST(ShellRuntime, ATaskResumesOnItsOwnPool) {
  const App app = one_thread_each();
  std::promise<bool> same;
  auto same_future = same.get_future();
  app.spawn([&app, &same]() -> Task {
    const auto before = std::this_thread::get_id();
    const auto job_thread = co_await app.spawn_blocking([] { return std::this_thread::get_id(); });
    same.set_value(std::this_thread::get_id() == before && job_thread.value() != before);
  });
  ASSERT_TRUE(finishes(same_future));
  EXPECT_TRUE(same_future.get());
}

TEST(ShellRuntime, AFailedBlockingJobGivesItsTextToTheTask) {
  struct Case {
    const char* name;
    std::function<int()> job;
    std::string answer;
  };
  const Case cases[] = {
      {"value", [] { return 7; }, "7"},
      {"exception", []() -> int { throw std::runtime_error("camera gone"); }, "camera gone"},
      {"not an exception", []() -> int { throw 5; }, "an unknown failure"},
  };
  const App app = one_thread_each();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> answer;
    auto answer_future = answer.get_future();
    app.spawn([&]() -> Task {
      const auto joined = co_await app.spawn_blocking(c.job);
      answer.set_value(joined ? std::to_string(*joined) : joined.error());
    });
    ASSERT_TRUE(finishes(answer_future));
    EXPECT_EQ(answer_future.get(), c.answer);
  }
}

TEST(ShellRuntime, ACommandRepliesFromATaskThatWaitedForBlockingWork) {
  // A command body as the application writes one: move the resolver into a task, do the slow
  // part on the blocking pool, reply from the task.
  Builder builder;
  builder.options(BuildOptions{.task_threads = 1, .blocking_threads = 1});
  const App app = testing::build(std::move(builder));
  std::promise<Answer> reply;
  auto reply_future = reply.get_future();
  const Resolver resolver([&](Answer a) { reply.set_value(std::move(a)); });
  app.spawn([&app, resolver]() -> Task {
    const auto joined = co_await app.spawn_blocking([] { return std::string("stopped"); });
    resolver.resolve(*joined);
  });
  ASSERT_TRUE(finishes(reply_future));
  const auto answer = reply_future.get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::get<nlohmann::json>(*answer), "stopped");
}

TEST(ShellRuntime, TheLastHandleMayGoOnAPoolThread) {
  std::promise<void> dropped;
  auto dropped_future = dropped.get_future().share();
  std::promise<void> done;
  auto done_future = done.get_future();
  {
    App app = one_thread_each();
    app.spawn([app, dropped_future, &done]() mutable {
      dropped_future.wait();
      app = App(nullptr);  // the last handle: the application ends here, on its own task thread
      done.set_value();
    });
  }
  dropped.set_value();
  ASSERT_TRUE(finishes(done_future));
}

}  // namespace
}  // namespace orvanta::shell
