/*
 * Builds the application, runs it and turns the outcome into an exit status. run_app calls
 * build_app, which opens the log, registers the managed values and hooks, and builds the context
 * on a thread with a large stack; then it starts the transport, if there are assets, and enters
 * the event loop. The setup hook, app_setup, relies on the values managed by then and adds the
 * window, tray, shortcut and meeting camera, while on_run_event answers the loop's events. Errors
 * travel up as text, which run_app prints before it returns 1.
 */
#include "startup.h"

#include "orvanta/shell/transport.h"
#include "orvanta/shell/updater.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "auto_camera.h"
#include "away.h"
#include "background.h"
#include "commands.h"
#include "extension.h"
#include "faces.h"
#include "logfile.h"
#include "orvanta/core/log.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/engine.h"
#include "pipeline.h"
#include "samples.h"
#include "segmentation.h"
#include "state.h"
#include "updater.h"
#include "window.h"

namespace orvanta::desktop::startup {
namespace {

constexpr const char* kLogTarget = "orvanta_desktop";
// The generated context is large; its thread gets a stack of this size.
constexpr std::size_t kContextStack = std::size_t{8} << 20;

// The application context, built on a short-lived thread with a large stack that the caller
// waits for.
std::expected<shell::Context, std::string> context_on_large_stack() {
  // Lives on the caller's stack while the new thread writes to it through a pointer. This holds
  // because the caller joins the thread before it reads the job or returns.
  struct Job {
    std::optional<shell::Context> context;
    std::string failure;
  } job;
  const auto build = [](void* arg) -> void* {
    auto& j = *static_cast<Job*>(arg);
    // An exception that left a thread's start routine would end the process, so it is carried back
    // as text.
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
  // 8 << 20 is 8388608 bytes, or 8 MiB. The pthread functions return their error number instead of
  // setting errno, so rc carries it to the check below.
  int rc = pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread{};
  // The plus turns the captureless lambda into the function pointer that pthread_create takes. If
  // the stack size was refused, no thread is started, and the attributes are still destroyed
  // before the error returns.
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

void stop_pipeline(const shell::App& app) {
  if (const auto state = app.state<state::AppState>()) state->pipeline()->stop();
}

}  // namespace

std::expected<shell::App, std::string> build_app(const Options& options) {
  logfile::init();  // nothing earlier can log
  core::log::logger(kLogTarget)->info("Orvanta {} started", commands::kAppVersion);

  shell::Builder builder;
  builder.options(options.shell);

  // The pipeline and AppState hold this same engine, so a setting changed through AppState reaches
  // the engine the pipeline works with; Locked keeps their threads apart.
  auto engine = std::make_shared<Locked<engine::Engine>>(core::Settings{});
  auto pipe = std::make_shared<pipeline::Pipeline>(engine);
  auto tracker = std::make_shared<extension::ExtensionTracker>();

  // The managed values and plug-ins, in their order.
  builder.manage(state::AppState(engine, pipe, tracker));
  // Each service waits for its worker's model in turn, so a silent Vision delays start-up by
  // at most the three ready waits.
  builder.manage(segmentation::Segmentation::create(options.segmentation, options.shell.env));
  builder.manage(faces::Faces::create(options.faces));
  // Managed values are asked for by type, so the second Faces gets a wrapper type to tell it from
  // the first.
  builder.manage(faces::EyeFinder{faces::Faces::create(options.faces)});
  builder.manage(away::Scenes{});
  // The away shortcut is bound by the setup step.
  builder.global_shortcut(std::make_shared<shell::StandInGlobalShortcut>());
  builder.manage(samples::Samples{});
  builder.login_item(background::login_item(shell::PackageInfo{}, options.shell.env));
  // Read once and used twice: for the updater plug-in here, and for the context's updater settings
  // once the context exists.
  const auto updates = updater::run_settings(options.shell.env);
  builder.updater(std::make_shared<shell::SignedUpdater>(updater::plugin_options(updates)));
  builder.manage(auto_camera::MeetingCamera{});

  const auto arguments = options.arguments;
  // The hook runs after build_app may have returned, so it captures copies rather than `options`.
  // The arguments are read when the hook runs; an empty function gives an empty list.
  builder.setup([arguments, env = options.shell.env](const shell::App& app) {
    return app_setup(app, arguments ? arguments() : std::vector<std::string>{}, env);
  });
  builder.on_window_event(window::on_window_event);
  // The builder needs the handler before the application exists, while attach needs the built
  // application, so the dispatcher is set up in two steps.
  const commands::Dispatcher dispatcher;
  builder.invoke_handler(dispatcher.handler());

  auto context = context_on_large_stack();
  if (!context) return std::unexpected(std::move(context.error()));
  // Must come before build, which takes the context over by move.
  updater::apply(updates, context->updater);
  if (updates != updater::RunSettings{}) {
    core::log::logger(kLogTarget)->info("Updates use the feed settings of this run");
  }
  auto app = builder.build(std::move(*context));
  if (!app) return std::unexpected("error while building Orvanta: " + app.error());
  dispatcher.attach(*app);
  return std::move(*app);
}

std::expected<void, std::string> app_setup(const shell::App& app,
                                           const std::vector<std::string>& arguments,
                                           const shell::EnvLookup& env) {
  updater::initialize(app);
  const auto config = app.app_config_dir();
  if (!config) return std::unexpected(config.error());
  // A switch registered already is kept.
  app.manage(auto_camera::MeetingSwitch::load(*config / auto_camera::kSwitchFile));
  // The first step that fails ends the setup with its error: if the tray fails, the shortcut is
  // not registered and the meeting camera is not started.
  if (auto set = window::setup(app, window::SetupOptions{env, arguments}); !set) return set;
  if (auto tray = background::setup_tray(app); !tray) return tray;
  const auto state = app.state<state::AppState>();
  // build_app manages this value; an application built without it gets an error here instead of a
  // null dereference below.
  if (!state) return std::unexpected(std::string("The application state is not registered."));
  away::register_shortcut(app, commands::away_control(*state));
  auto_camera::spawn(app, commands::camera_control(app, state));
  return {};
}

void on_run_event(const shell::App& app, const shell::RunEvent& event) {
  // The lambda is instantiated for each event type and picks its branch at compile time; an event
  // without a branch does nothing.
  std::visit(
      [&]<typename E>(const E&) {
        if constexpr (std::is_same_v<E, shell::run_event::Reopen>) {
          background::show_window(app);
        } else if constexpr (std::is_same_v<E, shell::run_event::ExitRequested> ||
                             std::is_same_v<E, shell::run_event::Exit>) {
          // One shutdown can pass here twice, for the request and for the exit itself, so save and
          // stop must bear being repeated.
          if (const auto bounds = app.state<window::WindowState>()) bounds->save();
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
    // Moved out because `started` ends with this block. Declared after `app`, the transport is
    // also destroyed before it.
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
