/*
 * Checks that a default Builder accepts the application's own context.
 */
#include <gtest/gtest.h>
#include "orvanta/shell/app.h"
TEST(ShellSmoke, Builds) {
  auto app = orvanta::shell::Builder().build(orvanta::shell::application_context());
  ASSERT_TRUE(app.has_value()) << app.error();
}
