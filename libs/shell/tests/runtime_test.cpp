// Tasks and blocking jobs: a task hands blocking work on with a continuation and leaves its
// worker free, so a runtime of one task thread and one blocking thread does not deadlock.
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
  return testing::build(Builder().options(options));
}

using testing::Signal;

TEST(ShellRuntime, ATaskWaitingForABlockingJobLeavesItsWorkerFree) {
  const App app = one_thread_each();
  const Signal<bool> second_ran;
  const Signal<int> result;
  app.spawn([app, second_ran, result] {
    // The job can only finish once another task has run on the single task thread.
    app.spawn_blocking([second_ran] { return second_ran.wait() ? 42 : -1; },
                       [result](Joined<int> joined) { result.set(joined.value_or(-2)); });
  });
  app.spawn([second_ran] { second_ran.set(true); });
  EXPECT_EQ(result.wait(), 42);
}

TEST(ShellRuntime, TheContinuationRunsOnTheTaskPool) {
  const App app = one_thread_each();
  const Signal<std::thread::id> task_thread;
  const Signal<bool> answer;
  app.spawn([task_thread] { task_thread.set(std::this_thread::get_id()); });
  const auto task_id = task_thread.wait();
  app.spawn([app, answer, task_id] {
    app.spawn_blocking(
        [] { return std::this_thread::get_id(); },
        [answer, task_id](Joined<std::thread::id> job_thread) {
          answer.set(std::this_thread::get_id() == task_id && job_thread.value() != task_id);
        });
  });
  EXPECT_EQ(answer.wait(), true);
}

TEST(ShellRuntime, AFailedBlockingJobGivesItsTextToTheContinuation) {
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
    const Signal<Joined<int>> answer;
    app.spawn_blocking(c.job, [answer](Joined<int> joined) { answer.set(std::move(joined)); });
    const auto joined = answer.wait();
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->has_value() ? std::to_string(joined->value()) : joined->error(), c.answer);
  }
}

TEST(ShellRuntime, ACommandRepliesFromTheContinuationOfItsBlockingWork) {
  // A command body as the application writes one: the resolver goes with the continuation,
  // the slow part runs on the blocking pool, the reply goes from the task.
  const Signal<Answer> reply;
  Builder builder;
  builder.options(BuildOptions{.task_threads = 1, .blocking_threads = 1});
  const App app = testing::build(builder);
  const Resolver resolver([reply](Answer a) { reply.set(std::move(a)); });
  app.spawn([app, resolver] {
    app.spawn_blocking([] { return std::string("stopped"); },
                       [resolver](Joined<std::string> joined) { resolver.resolve(*joined); });
  });
  const auto answer = reply.wait();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(std::get<nlohmann::json>(**answer), "stopped");
}

TEST(ShellRuntime, TheLastHandleMayGoOnAPoolThread) {
  const Signal<bool> dropped;
  const Signal<bool> done;
  {
    App app = one_thread_each();
    app.spawn([app, dropped, done]() mutable {
      dropped.wait();
      app = App(nullptr);  // the last handle: the application ends here, on its own task thread
      done.set(true);
    });
  }
  dropped.set(true);
  EXPECT_EQ(done.wait(), true);
}

}  // namespace
}  // namespace orvanta::shell
