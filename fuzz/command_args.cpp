// A page's command arguments: a text frame read as the transport reads it, then every argument
// taken as each kind of argument and as the records that commands read (the settings record and
// the scene board). Any frame gives values or the dispatcher's refusal sentences, and a settings
// record that was read goes out and comes back through a frame as the same record.
#include <cmath>

#include <nlohmann/json.hpp>

#include "away.h"
#include "command_args.h"
#include "fuzz.h"
#include "orvanta/core/settings.h"
#include "orvanta/shell/transport.h"

namespace {

using namespace orvanta;
namespace commands = desktop::commands;

std::optional<shell::Invoke> invoke_of(std::string_view text) {
  auto call = shell::endpoint::read_call(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
  if (!call) return std::nullopt;
  return shell::Invoke{call->command,
                       std::move(call->body),
                       std::move(call->headers),
                       "main",
                       shell::Resolver([](shell::Answer) {}),
                       std::move(call->repeats),
                       std::move(call->numbers)};
}

std::expected<core::Settings, std::string> settings_of(const shell::Invoke& call) {
  return commands::record_arg(
      call, "settings", [&call](const nlohmann::json& v, const auto& repeats) {
        return core::read_settings(v, repeats, commands::arg_numbers(call, "settings"));
      });
}

bool finite(const core::Settings& s) {
  for (const float f : {s.framing.zoom, s.framing.pan_x, s.framing.pan_y, s.cutout.cutoff,
                        s.cutout.softness, s.cutout.steadiness, s.appearance.smoothing,
                        s.appearance.warmth, s.appearance.orvanta_light}) {
    if (!std::isfinite(f)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto call = invoke_of(fuzz::text(data, size));
  if (!call) return 0;
  if (const auto* args = std::get_if<nlohmann::json>(&call->body); args && args->is_object()) {
    for (const auto& [key, value] : args->items()) {
      const int taken = int{commands::text_arg(*call, key).has_value()} +
                        int{commands::bool_arg(*call, key).has_value()} +
                        int{commands::number_arg(*call, key).has_value()};
      fuzz::check(taken == 1 || (taken == 0 && !value.is_string() && !value.is_boolean() &&
                                 !value.is_number()),
                  "an argument is taken as its own kind only");
    }
  }
  fuzz::check(commands::raw_body(*call) == nullptr, "a text frame carries no raw body");
  (void)commands::record_arg(call.value(), "board", [](const nlohmann::json& v, const auto& r) {
    return desktop::away::read_board(v, r);
  });
  const auto settings = settings_of(*call);
  if (!settings || !finite(*settings)) return 0;
  const auto frame = R"({"id":1,"cmd":"set_settings","args":{"settings":)" +
                     core::write_settings(*settings) + "}}";
  const auto again = invoke_of(frame);
  fuzz::check(again.has_value(), "a written record goes through a frame");
  const auto back = settings_of(*again);
  fuzz::check(back.has_value() && *back == *settings,
              "a written record comes back through a frame as the same record");
  return 0;
}
