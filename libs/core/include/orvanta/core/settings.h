// The camera-effects settings record: what the virtual camera's frames look like, its JSON form
// in both directions, its defaults and its clamps.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "orvanta/core/json_read.h"

namespace orvanta::core {

struct Framing {
  float zoom = 1.0f;   // 1 to 4
  float pan_x = 0.0f;  // -1 to 1
  float pan_y = 0.0f;  // -1 to 1
  bool mirror = false;
  bool auto_frame = false;
  bool show_and_tell = false;

  // Numbers brought into range (NaN zoom 1, NaN pans 0); flags unchanged.
  Framing clamped() const;
  bool operator==(const Framing&) const = default;
};

struct BackgroundMode {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Blur {
    std::uint32_t radius = 0;
    bool operator==(const Blur&) const = default;
  };
  struct Replace {
    std::string image_path;
    bool operator==(const Replace&) const = default;
  };
  std::variant<None, Blur, Replace> value;

  bool operator==(const BackgroundMode&) const = default;
};

enum class NoiseMode { Off, Light, Strong };

struct Cutout {
  float cutoff = 0.5f;
  float softness = 0.5f;
  float steadiness = 0.5f;

  // Each number into 0..1, NaN 0.5.
  Cutout clamped() const;
  bool operator==(const Cutout&) const = default;
};

struct Appearance {
  float smoothing = 0.0f;  // 0 to 1
  bool low_light = false;
  float warmth = 0.0f;         // -1 to 1
  float orvanta_light = 0.0f;  // 0 to 1
  bool eye_contact = false;

  // Numbers into range, NaN 0; flags unchanged.
  Appearance clamped() const;
  bool operator==(const Appearance&) const = default;
};

struct Settings {
  Framing framing;
  BackgroundMode background;
  NoiseMode noise = NoiseMode::Off;
  std::uint32_t output_width = 1280;
  std::uint32_t output_height = 720;
  std::uint32_t output_fps = 30;
  Cutout cutout;
  Appearance appearance;

  bool operator==(const Settings&) const = default;
};

// Reads a record from a parsed JSON value (object or array form); numbers are kept as sent (the
// engine clamps). The error is the one text of the first rule that fails, with keys examined in
// byte order of their names.
std::expected<Settings, std::string> read_settings(const nlohmann::json& value);
// The same, refusing a field of the record or of one of its parts that the value's text
// repeated ("duplicate field `zoom`"); keys the reader does not know may repeat.
std::expected<Settings, std::string> read_settings(const nlohmann::json& value,
                                                   std::span<const json::RepeatedKey> repeats);
// The same, with the texts of the value's floating-point numbers (keyed from the record's own
// place): each float field is its text rounded once to the nearest float.
std::expected<Settings, std::string> read_settings(const nlohmann::json& value,
                                                   std::span<const json::RepeatedKey> repeats,
                                                   const json::NumberTexts& numbers);
// Reads a record from JSON text: one document, with the same refusal of a repeated field, each
// float from its own text.
std::expected<Settings, std::string> parse_settings(std::string_view text);

// The record as compact JSON, keys in declaration order; a float that is not finite is null.
std::string write_settings(const Settings& settings);

}  // namespace orvanta::core
