/*
 * Checks that loggers fetched by name write through one shared sink list, so replacing the list
 * redirects even loggers made earlier.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "orvanta/core/log.h"

namespace orvanta::core::log {
namespace {

TEST(Log, ModuleLoggersShareOneSinkThatCanChangeLater) {
  const auto early = logger("orvanta_test::early");  // made before any file sink exists
  EXPECT_EQ(logger("orvanta_test::early"), early);

  std::ostringstream lines;
  const auto file = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  file->set_pattern("%n: %v");
  const auto before = sinks().sinks();
  sinks().set_sinks({file});

  early->info("one");
  logger("orvanta_test::late")->info("two");
  early->debug("not at info level");
  EXPECT_EQ(lines.str(), "orvanta_test::early: one\norvanta_test::late: two\n");

  // The sink holds a reference to the local `lines`, so it must leave the shared list before this
  // test returns.
  sinks().set_sinks(before);
}

}  // namespace
}  // namespace orvanta::core::log
