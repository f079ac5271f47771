// The application's own directories, following the XDG base directories: config in
// $XDG_CONFIG_HOME or ~/.config, cache in $XDG_CACHE_HOME or ~/.cache, each in a folder named
// by the application identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvanta::shell {

enum class BaseDir { Config, Cache };

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The application's directory of that kind. A variable that is empty or not an absolute path
// counts as unset (so the base directories say); without it HOME must be set, else the error
// names both variables.
std::expected<std::filesystem::path, std::string> app_dir(BaseDir kind,
                                                          const std::string& identifier,
                                                          const EnvLookup& env = process_env);

}  // namespace orvanta::shell
