// The application's directories under the XDG base directories, from a scripted environment.
#include <map>

#include <gtest/gtest.h>

#include "fixture.h"
#include "orvanta/shell/app.h"

namespace orvanta::shell {
namespace {

// The map moves into the closure, so the lookup owns its variables and stays valid after the
// caller's copy is gone. A name missing from the map gives nullopt, while a name mapped to ""
// gives an empty string, and the rows about empty variables depend on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ShellPaths, FollowTheBaseDirectories) {
  struct Case {
    const char* name;
    BaseDir kind;
    std::map<std::string, std::string> env;
    const char* answer;  // the path, or "error: ..."
  };
  const Case cases[] = {
      {"config from its variable",
       BaseDir::Config,
       {{"XDG_CONFIG_HOME", "/xdg/config"}, {"HOME", "/home/ada"}},
       "/xdg/config/app.orvanta.desktop"},
      {"config from HOME",
       BaseDir::Config,
       {{"HOME", "/home/ada"}},
       "/home/ada/.config/app.orvanta.desktop"},
      {"an empty variable counts as unset",
       BaseDir::Config,
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/ada"}},
       "/home/ada/.config/app.orvanta.desktop"},
      {"a relative variable counts as unset",
       BaseDir::Config,
       {{"XDG_CONFIG_HOME", "config"}, {"HOME", "/home/ada"}},
       "/home/ada/.config/app.orvanta.desktop"},
      {"the variable alone is enough",
       BaseDir::Config,
       {{"XDG_CONFIG_HOME", "/xdg/config"}},
       "/xdg/config/app.orvanta.desktop"},
      {"the cache's variable does not set config",
       BaseDir::Config,
       {{"XDG_CACHE_HOME", "/xdg/cache"}, {"HOME", "/home/ada"}},
       "/home/ada/.config/app.orvanta.desktop"},
      {"cache from its variable",
       BaseDir::Cache,
       {{"XDG_CACHE_HOME", "/xdg/cache"}, {"HOME", "/home/ada"}},
       "/xdg/cache/app.orvanta.desktop"},
      {"cache from HOME",
       BaseDir::Cache,
       {{"HOME", "/home/ada"}},
       "/home/ada/.cache/app.orvanta.desktop"},
      {"config with neither",
       BaseDir::Config,
       {},
       "error: Could not find the app config directory: neither XDG_CONFIG_HOME nor HOME is set"},
      {"cache with an empty HOME",
       BaseDir::Cache,
       {{"HOME", ""}},
       "error: Could not find the app cache directory: neither XDG_CACHE_HOME nor HOME is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is const, so env_of receives a copy of its map and no row can disturb another.
    const auto dir = app_dir(c.kind, "app.orvanta.desktop", env_of(c.env));
    // Success and failure are folded into one text, so a row that succeeds where an error was
    // expected prints the path it got.
    EXPECT_EQ(dir ? dir->string() : "error: " + dir.error(), c.answer);
  }
}

// HOME and XDG_CACHE_HOME are both set and XDG_CONFIG_HOME is not, so one application shows both
// branches: config falls back to HOME/.config while cache takes its own variable over HOME.
TEST(ShellPaths, TheApplicationUsesItsIdentifierAndEnvironment) {
  BuildOptions options;
  options.env = env_of({{"HOME", "/home/ada"}, {"XDG_CACHE_HOME", "/var/cache/ada"}});
  // The temporary Builder lives until the end of this full expression, which is long enough for
  // build to finish with it.
  const App app = testing::build(std::move(Builder().options(options)));
  EXPECT_EQ(app.app_config_dir().value(), "/home/ada/.config/app.orvanta.desktop");
  EXPECT_EQ(app.app_cache_dir().value(), "/var/cache/ada/app.orvanta.desktop");
}

}  // namespace
}  // namespace orvanta::shell
