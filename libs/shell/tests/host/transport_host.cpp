// A native process for the browser tests: the shell serving the application's pages, its main
// window and the panel, with a test dispatcher:
// - "echo": answers {"args", "headers", "window"} of the call;
// - "echo_bytes": answers the raw body it was sent;
// - "emit_to": {"window", "event", "payload"} emits the event to that one window;
// - "drags": {"window"} answers how many drags that window has started.
// Addresses are printed as the transport's options say (ORVANTA_SHELL_PRINT_ADDRESSES=1 for
// the tests). The process ends when its standard input closes.
#include <cstdio>
#include <iostream>
#include <thread>

#include "orvanta/shell/app.h"
#include "orvanta/shell/transport.h"

namespace shell = orvanta::shell;

namespace {

bool dispatch(const shell::App& app, shell::Invoke& call) {
  const auto* args = std::get_if<nlohmann::json>(&call.body);
  if (call.command == "echo") {
    call.resolver.resolve({{"args", args ? *args : nlohmann::json(nullptr)},
                           {"headers", call.headers},
                           {"window", call.window}});
    return true;
  }
  if (call.command == "echo_bytes") {
    if (const auto* bytes = std::get_if<shell::Bytes>(&call.body)) {
      call.resolver.resolve_bytes(*bytes);
    } else {
      call.resolver.reject("echo_bytes needs bytes");
    }
    return true;
  }
  if (call.command == "emit_to" || call.command == "drags") {
    if (!args || !args->is_object() || !args->value("window", nlohmann::json()).is_string()) {
      call.resolver.reject(call.command + " needs a window");
      return true;
    }
    const auto label = (*args)["window"].get<std::string>();
    if (call.command == "drags") {
      const auto window = app.get_window(label);
      call.resolver.resolve(window ? window->drags_started() : 0);
      return true;
    }
    const auto done = app.emit_to(label, args->value("event", std::string()),
                                  args->value("payload", nlohmann::json()));
    if (done) {
      call.resolver.resolve(nullptr);
    } else {
      call.resolver.reject(done.error());
    }
    return true;
  }
  return false;
}

}  // namespace

int main() {
  auto options = shell::transport_options();
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  std::shared_ptr<shell::App> handle;
  auto built =
      shell::Builder()
          .invoke_handler([&handle](shell::Invoke& call) { return dispatch(*handle, call); })
          .setup([](const shell::App& app) -> std::expected<void, std::string> {
            shell::WindowDeclaration panel;
            panel.label = "panel";
            panel.url = "tray.html";
            panel.title = "Orvanta";
            panel.size = {320.0, 420.0};
            panel.visible = false;
            if (auto made = app.create_window(panel); !made) {
              return std::unexpected(made.error());
            }
            for (const char* label : {"main", "panel"}) {
              if (auto shown = app.get_window(label)->show(); !shown) {
                return std::unexpected(shown.error());
              }
            }
            return {};
          })
          .build(shell::application_context());
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  handle = std::make_shared<shell::App>(*built);
  auto transport = shell::Transport::start(*built, shell::embedded_assets(), *options);
  if (!transport) {
    std::fprintf(stderr, "%s\n", transport.error().c_str());
    return 1;
  }
  std::thread([app = *built] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    app.exit(0);
  }).detach();
  const auto code = built->run({});
  (*transport)->stop();
  return code.value_or(1);
}
