#include "startup.h"

#include "orvanta/shell/transport.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "commands.h"
#include "extension.h"
#include "logfile.h"
#include "orvanta/core/log.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/engine.h"
#include "pipeline.h"
#include "state.h"

namespace orvanta::desktop::startup {
namespace {

constexpr const char* kLogTarget = "orvanta_desktop";
constexpr const char* kMainWindow = "main";
constexpr const char* kHiddenArgument = "--hidden";
// The generated context is large; its thread gets a stack of this size.
constexpr std::size_t kContextStack = std::size_t{8} << 20;

// The application context, built on a short-lived thread with a large stack that the caller
// waits for.
std::expected<shell::Context, std::string> context_on_large_stack() {
  struct Job {
    std::optional<shell::Context> context;
    std::string failure;
  } job;
  const auto build = [](void* arg) -> void* {
    auto& j = *static_cast<Job*>(arg);
    try {
      j.context = shell::application_context();
    } catch (const std::exception& e) {
      j.failure = e.what();
    } catch (...) {
      j.failure = "unknown failure";
    }
    return nullptr;
  };
  pthread_attr_t attributes;
  if (const int rc = pthread_attr_init(&attributes); rc != 0) {
    return std::unexpected(std::string(std::strerror(rc)));
  }
  int rc = pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attributes, +build, &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    return std::unexpected("could not start the thread that builds the application context: " +
                           std::string(std::strerror(rc)));
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    return std::unexpected("the application context could not be built: " + job.failure);
  }
  return std::move(*job.context);
}

void show_main_window(const shell::App& app) {
  if (const auto main = app.get_window(kMainWindow)) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  }
}

void stop_pipeline(const shell::App& app) {
  if (const auto state = app.state<state::AppState>()) state->pipeline()->stop();
}

}  // namespace

std::vector<std::string> process_arguments() {
  // NUL-separated, the program's name first.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  std::size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) arguments.emplace_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return arguments;
}

std::expected<shell::App, std::string> build_app(const Options& options) {
  logfile::init();  // nothing earlier can log
  core::log::logger(kLogTarget)->info("Orvanta {} started", commands::kAppVersion);

  shell::Builder builder;
  builder.options(options.shell);

  auto engine = std::make_shared<Locked<engine::Engine>>(core::Settings{});
  auto pipe = std::make_shared<pipeline::Pipeline>(engine);
  auto tracker = std::make_shared<extension::ExtensionTracker>();

  // The managed values, in their order.
  builder.manage(state::AppState(engine, pipe, tracker));
  // segmentation: Segmentation::new() (the "person-vision" worker)
  // faces: Faces::new(), then EyeFinder (a second Faces)
  // away: Scenes (an empty scene board)
  // away: the global-shortcut plug-in, with no shortcut yet
  // samples: Samples (the sample-clip lock)
  // background: the login-item plug-in (launch agent, "--hidden")
  // updater: the updater plug-in
  // auto_camera: MeetingCamera (no preferred camera)

  const auto arguments = options.arguments;
  builder.setup([arguments](const shell::App& app) {
    return app_setup(app, arguments ? arguments() : std::vector<std::string>{});
  });
  // window: the app-wide window-event hook (window::on_window_event) goes here.
  const commands::Dispatcher dispatcher;
  builder.invoke_handler(dispatcher.handler());

  auto context = context_on_large_stack();
  if (!context) return std::unexpected(std::move(context.error()));
  auto app = builder.build(std::move(*context));
  if (!app) return std::unexpected("error while building Orvanta: " + app.error());
  dispatcher.attach(*app);
  return std::move(*app);
}

std::expected<void, std::string> app_setup(const shell::App& app,
                                           const std::vector<std::string>& arguments) {
  // updater: updater::initialize(app)
  // auto_camera: the config directory, then MeetingSwitch::load("meeting-camera.json") registered
  // window: window::setup(app) takes over finding and showing the main window
  const auto main = app.get_window(kMainWindow);
  if (!main) return std::unexpected(std::string("Main window is missing"));
  const bool hidden =
      std::find(arguments.begin(), arguments.end(), kHiddenArgument) != arguments.end();
  if (!hidden) {
    if (auto shown = main->show(); !shown) return std::unexpected(std::move(shown.error()));
  }
  // background: background::setup_tray(app)
  // away: away::register_shortcut(app)
  // auto_camera: auto_camera::spawn(app)
  return {};
}

void on_run_event(const shell::App& app, const shell::RunEvent& event) {
  std::visit(
      [&]<typename E>(const E&) {
        if constexpr (std::is_same_v<E, shell::run_event::Reopen>) {
          // background: background::show_window(app) takes this over
          show_main_window(app);
        } else if constexpr (std::is_same_v<E, shell::run_event::ExitRequested> ||
                             std::is_same_v<E, shell::run_event::Exit>) {
          // window: WindowState::save comes first here
          stop_pipeline(app);
        }
      },
      event);
}

int run_app(const Options& options) {
  auto app = build_app(options);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  // The windows' pages are reached through the transport, so it runs before the setup step shows
  // the first window, and for as long as the event loop does.
  std::unique_ptr<shell::Transport> transport;
  if (options.assets != nullptr) {
    auto settings = shell::transport_options();
    if (!settings) {
      std::fprintf(stderr, "%s\n", settings.error().c_str());
      return 1;
    }
    auto started = shell::Transport::start(*app, *options.assets, *settings);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return 1;
    }
    transport = std::move(*started);
  }
  const auto ran = app->run(on_run_event);
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return 1;
  }
  return *ran;
}

}  // namespace orvanta::desktop::startup
