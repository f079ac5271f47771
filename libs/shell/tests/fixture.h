// A built application stepped by the test (no blocking loop), with a recorder of answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/shell/app.h"

namespace orvanta::shell::testing {

// Collects the answers of the calls made through it, in the order they came.
class Answers {
 public:
  Resolver resolver() {
    return Resolver([this](Answer a) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
    });
  }
  std::vector<Answer> all() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // The last answer as text: the JSON text of a value, "error: ..." of a rejection.
  std::string last() const {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return "(none)";
    const auto& a = answers_.back();
    if (!a) return "error: " + a.error();
    if (const auto* j = std::get_if<nlohmann::json>(&*a)) return j->dump();
    if (const auto* t = std::get_if<shell::JsonText>(&*a)) return t->text;
    return "bytes";
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
};

inline Invoke call(std::string command, std::string window, Resolver resolver,
                   nlohmann::json body = nlohmann::json::object()) {
  return Invoke{
      std::move(command), std::move(body), {}, std::move(window), std::move(resolver), {}, {}};
}

inline App build(Builder& builder, Context context = application_context()) {
  auto app = builder.build(std::move(context));
  EXPECT_TRUE(app.has_value()) << app.error();
  return std::move(*app);
}
inline App build(Builder&& builder, Context context = application_context()) {
  return build(builder, std::move(context));
}
inline App build() {
  return build(Builder());
}

// A value handed from a pool thread to the test. Copies share it, so a thread that is still
// finishing its set() after the test has moved on touches nothing freed.
template <typename T>
class Signal {
 public:
  void set(T value) const {
    std::lock_guard lock(s_->mutex);
    s_->value = std::move(value);
    s_->ready.notify_all();
  }
  // The value; none when it never came (a guard against a hang, never a measure of speed).
  std::optional<T> wait() const {
    std::unique_lock lock(s_->mutex);
    s_->ready.wait_for(lock, std::chrono::seconds(30), [&] { return s_->value.has_value(); });
    return s_->value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The panel as the application creates it at run time.
inline WindowDeclaration panel_declaration() {
  WindowDeclaration d;
  d.label = "panel";
  d.url = "tray.html";
  d.title = "Orvanta";
  d.size = {304.0, 206.0};
  d.visible = false;
  d.decorations = false;
  d.resizable = false;
  d.always_on_top = true;
  d.transparent = true;
  d.effects = VisualEffect{EffectMaterial::Popover, EffectState::Active, 12.0};
  return d;
}

}  // namespace orvanta::shell::testing
