// The application's directories under the XDG base directories.
#include "orvanta/shell/paths.h"

#include <cstdlib>

#include <fmt/format.h>

namespace orvanta::shell {

// Works out the application's config or cache directory from environment variables, without
// creating it. app_dir() reads them through the lookup it is given, and process_env() is such a
// lookup over the real environment, keeping an empty variable distinct from an unset one.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::expected<std::filesystem::path, std::string> app_dir(BaseDir kind,
                                                          const std::string& identifier,
                                                          const EnvLookup& env) {
  const bool config = kind == BaseDir::Config;
  const char* variable = config ? "XDG_CONFIG_HOME" : "XDG_CACHE_HOME";
  const char* fallback = config ? ".config" : ".cache";
  // The base directories count an empty or relative value as unset.
  if (const auto base = env(variable); base && !base->empty() && base->front() == '/') {
    // With XDG_CONFIG_HOME=/x and the identifier app this gives /x/app. A relative value such as x
    // falls through to HOME, and HOME=/h then gives /h/.config/app.
    return std::filesystem::path(*base) / identifier;
  }
  if (const auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / fallback / identifier;
  }
  return std::unexpected(
      fmt::format("Could not find the app {} directory: neither {} nor HOME is set",
                  config ? "config" : "cache", variable));
}

}  // namespace orvanta::shell
