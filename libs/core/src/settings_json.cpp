// The settings record's JSON form: reading from a parsed value (object or array form, with the
// reader's usual error texts) and writing compact JSON in declaration order.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvanta/core/json_read.h"
#include "orvanta/core/json_write.h"
#include "orvanta/core/settings.h"

namespace orvanta::core {
namespace {

using Json = nlohmann::json;
using Status = std::expected<void, std::string>;

// Where the reader is in the value, and the texts of the value's floating-point numbers.
struct Place {
  const json::NumberTexts* numbers = nullptr;
  std::string pointer;
};

// ---- error texts ---------------------------------------------------------------------------

std::unexpected<std::string> invalid_type(const Json& found, std::string_view expected) {
  return std::unexpected(json::invalid_type(found, expected));
}

std::unexpected<std::string> invalid_value(std::string_view found, std::string_view expected) {
  return std::unexpected("invalid value: " + std::string(found) + ", expected " +
                         std::string(expected));
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected) {
  return std::unexpected("invalid length " + std::to_string(length) + ", expected " +
                         std::string(expected));
}

std::unexpected<std::string> missing_field(std::string_view name) {
  return std::unexpected("missing field `" + std::string(name) + "`");
}

// ---- enumerations by name ------------------------------------------------------------------

template <class E>
using Names = std::span<const std::pair<std::string_view, E>>;

template <class E>
std::expected<E, std::string> variant_named(std::string_view name, Names<E> names) {
  for (const auto& [text, value] : names) {
    if (text == name) return value;
  }
  std::string message = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) message += ", ";
    message += '`';
    message += names[i].first;
    message += '`';
  }
  return std::unexpected(std::move(message));
}

constexpr std::pair<std::string_view, NoiseMode> kNoiseNames[] = {
    {"off", NoiseMode::Off}, {"light", NoiseMode::Light}, {"strong", NoiseMode::Strong}};

enum class ModeKind { None, Blur, Replace };
constexpr std::pair<std::string_view, ModeKind> kModeNames[] = {
    {"none", ModeKind::None}, {"blur", ModeKind::Blur}, {"replace", ModeKind::Replace}};

// ---- values --------------------------------------------------------------------------------

// Nearest float; beyond the float range an infinity (the clamps bound it later). The explicit
// bound keeps the conversion defined: values from the midpoint above FLT_MAX round to infinity.
float to_f32(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// The number's own text rounded once to the nearest float, where the text is known; else the
// parsed double rounded (twice rounded, that can land one float step off the nearest).
float text_to_f32(const Place& at, double parsed) {
  if (at.numbers == nullptr) return to_f32(parsed);
  const auto it = at.numbers->find(at.pointer);
  if (it == at.numbers->end()) return to_f32(parsed);
  const std::string& text = it->second;
  float f = 0.0f;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), f);
  // Beyond the float range (or below its smallest step) the double's rounding is the same.
  if (error != std::errc() || end != text.data() + text.size()) return to_f32(parsed);
  return f;
}

Status read_value(const Json& v, float& out, Place& at) {
  switch (v.type()) {
    case Json::value_t::number_float:
      out = text_to_f32(at, v.get<double>());
      return {};
    case Json::value_t::number_integer:
      out = static_cast<float>(v.get<std::int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      out = static_cast<float>(v.get<std::uint64_t>());
      return {};
    default:
      return invalid_type(v, "f32");
  }
}

Status read_value(const Json& v, bool& out, Place&) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

// Only an integer written without fraction or exponent; 30.0 is a floating point.
Status read_value(const Json& v, std::uint32_t& out, Place&) {
  constexpr std::string_view kExpected = "u32";
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  switch (v.type()) {
    case Json::value_t::number_unsigned: {
      const auto n = v.get<std::uint64_t>();
      if (n > kMax) return invalid_value(json::describe_value(v), kExpected);
      out = static_cast<std::uint32_t>(n);
      return {};
    }
    case Json::value_t::number_integer: {
      const auto n = v.get<std::int64_t>();
      if (n < 0 || n > std::int64_t{kMax}) return invalid_value(json::describe_value(v), kExpected);
      out = static_cast<std::uint32_t>(n);
      return {};
    }
    default:
      return invalid_type(v, kExpected);
  }
}

Status read_value(const Json& v, std::string& out, Place&) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

// A text, or a map of one key (the name) whose value is null.
Status read_value(const Json& v, NoiseMode& out, Place&) {
  const auto named = [&out](std::string_view name) -> Status {
    const auto mode = variant_named<NoiseMode>(name, kNoiseNames);
    if (!mode) return std::unexpected(mode.error());
    out = *mode;
    return {};
  };
  if (v.is_string()) return named(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return invalid_value("map", "map with a single key");
    const auto entry = v.begin();
    if (auto s = named(entry.key()); !s) return s;
    if (!entry->is_null()) return invalid_type(*entry, "unit");
    return {};
  }
  return invalid_type(v, "string or map");
}

std::expected<ModeKind, std::string> read_mode(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "variant identifier");
  return variant_named<ModeKind>(v.get_ref<const std::string&>(), kModeNames);
}

// The one key a variant carries beside "mode" (none carries none).
constexpr std::string_view payload_key(ModeKind kind) {
  switch (kind) {
    case ModeKind::Blur:
      return "radius";
    case ModeKind::Replace:
      return "image_path";
    case ModeKind::None:
      break;
  }
  return {};
}

// `field` is the variant's own value, or null when it was not given.
Status read_variant(ModeKind kind, const Json* field, BackgroundMode& out) {
  Place unused;
  if (kind == ModeKind::None) {
    out.value = BackgroundMode::None{};
    return {};
  }
  if (field == nullptr) return missing_field(payload_key(kind));
  if (kind == ModeKind::Blur) {
    BackgroundMode::Blur blur;
    if (auto s = read_value(*field, blur.radius, unused); !s) return s;
    out.value = blur;
    return {};
  }
  BackgroundMode::Replace replace;
  if (auto s = read_value(*field, replace.image_path, unused); !s) return s;
  out.value = std::move(replace);
  return {};
}

// Object form {"mode": name, <variant key>: value}, other keys ignored; array form
// [name, value...] with the variant's fields in order.
Status read_value(const Json& v, BackgroundMode& out, Place&) {
  if (v.is_object()) {
    const auto mode = v.find("mode");
    if (mode == v.end()) return missing_field("mode");
    const auto kind = read_mode(*mode);
    if (!kind) return std::unexpected(kind.error());
    const Json* field = nullptr;
    if (const auto key = payload_key(*kind); !key.empty()) {
      if (const auto it = v.find(key); it != v.end()) field = &*it;
    }
    return read_variant(*kind, field, out);
  }
  if (v.is_array()) {
    if (v.empty()) return missing_field("mode");
    const auto kind = read_mode(v[0]);
    if (!kind) return std::unexpected(kind.error());
    if (auto s = read_variant(*kind, v.size() > 1 ? &v[1] : nullptr, out); !s) return s;
    const std::size_t fields = payload_key(*kind).empty() ? 1 : 2;
    if (v.size() > fields) return invalid_length(v.size(), "fewer elements in array");
    return {};
  }
  return invalid_type(v, "internally tagged enum BackgroundMode");
}

Status read_value(const Json& v, Framing& out, Place& at);
Status read_value(const Json& v, Cutout& out, Place& at);
Status read_value(const Json& v, Appearance& out, Place& at);

// ---- records -------------------------------------------------------------------------------

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using type = C;
};

template <auto Member>
Status read_member(const Json& v, typename MemberOf<decltype(Member)>::type& record, Place& at) {
  return read_value(v, record.*Member, at);
}

template <class T>
struct Field {
  std::string_view name;
  Status (*read)(const Json&, T&, Place&);
};

// A record's fields in declaration order (the array form) and, for the object form, the same
// fields in byte order of their names, so that the first bad value in that order is reported.
template <class T, std::size_t N>
struct Layout {
  std::string_view expected;
  std::array<Field<T>, N> fields;
  std::array<std::size_t, N> by_name{};

  constexpr Layout(std::string_view expectation, std::array<Field<T>, N> declared)
      : expected(expectation), fields(declared) {
    std::iota(by_name.begin(), by_name.end(), std::size_t{0});
    std::ranges::sort(by_name, {}, [&](std::size_t i) { return fields[i].name; });
  }
};

// Reads one part under `step` of the pointer, which is taken off again after.
template <class T>
Status read_at(const Field<T>& field, const Json& v, T& record, Place& at, std::string_view step) {
  const auto length = at.pointer.size();
  at.pointer += step;
  auto status = field.read(v, record, at);
  at.pointer.resize(length);
  return status;
}

template <class T, std::size_t N>
Status read_record(const Json& v, const Layout<T, N>& layout, T& out, Place& at) {
  T record{};
  if (v.is_object()) {
    for (const std::size_t i : layout.by_name) {
      const auto& field = layout.fields[i];
      if (const auto it = v.find(field.name); it != v.end()) {
        if (auto s = read_at(field, *it, record, at, json::pointer_step(field.name)); !s) return s;
      }
    }
  } else if (v.is_array()) {
    // Missing trailing elements keep their defaults; extra ones are refused after the rest.
    const std::size_t given = std::min(v.size(), N);
    for (std::size_t i = 0; i < given; ++i) {
      const auto step = "/" + std::to_string(i);
      if (auto s = read_at(layout.fields[i], v[i], record, at, step); !s) return s;
    }
    if (v.size() > N) return invalid_length(v.size(), "fewer elements in array");
  } else {
    return invalid_type(v, layout.expected);
  }
  out = std::move(record);
  return {};
}

constexpr Layout<Framing, 6> kFraming{"struct Framing",
                                      {{
                                          {"zoom", &read_member<&Framing::zoom>},
                                          {"pan_x", &read_member<&Framing::pan_x>},
                                          {"pan_y", &read_member<&Framing::pan_y>},
                                          {"mirror", &read_member<&Framing::mirror>},
                                          {"auto_frame", &read_member<&Framing::auto_frame>},
                                          {"show_and_tell", &read_member<&Framing::show_and_tell>},
                                      }}};

constexpr Layout<Cutout, 3> kCutout{"struct Cutout",
                                    {{
                                        {"cutoff", &read_member<&Cutout::cutoff>},
                                        {"softness", &read_member<&Cutout::softness>},
                                        {"steadiness", &read_member<&Cutout::steadiness>},
                                    }}};

constexpr Layout<Appearance, 5> kAppearance{
    "struct Appearance",
    {{
        {"smoothing", &read_member<&Appearance::smoothing>},
        {"low_light", &read_member<&Appearance::low_light>},
        {"warmth", &read_member<&Appearance::warmth>},
        {"orvanta_light", &read_member<&Appearance::orvanta_light>},
        {"eye_contact", &read_member<&Appearance::eye_contact>},
    }}};

constexpr Layout<Settings, 8> kSettings{
    "struct Settings",
    {{
        {"framing", &read_member<&Settings::framing>},
        {"background", &read_member<&Settings::background>},
        {"noise", &read_member<&Settings::noise>},
        {"output_width", &read_member<&Settings::output_width>},
        {"output_height", &read_member<&Settings::output_height>},
        {"output_fps", &read_member<&Settings::output_fps>},
        {"cutout", &read_member<&Settings::cutout>},
        {"appearance", &read_member<&Settings::appearance>},
    }}};

Status read_value(const Json& v, Framing& out, Place& at) {
  return read_record(v, kFraming, out, at);
}
Status read_value(const Json& v, Cutout& out, Place& at) {
  return read_record(v, kCutout, out, at);
}
Status read_value(const Json& v, Appearance& out, Place& at) {
  return read_record(v, kAppearance, out, at);
}

// ---- writing -------------------------------------------------------------------------------

std::string_view noise_name(NoiseMode mode) {
  switch (mode) {
    case NoiseMode::Light:
      return "light";
    case NoiseMode::Strong:
      return "strong";
    case NoiseMode::Off:
      break;
  }
  return "off";  // also for a value outside the enumeration, which no reading produces
}

void write_background(json::Writer& w, const BackgroundMode& background) {
  w.begin_object().key("mode");
  if (const auto* blur = std::get_if<BackgroundMode::Blur>(&background.value)) {
    w.string("blur").key("radius").u32(blur->radius);
  } else if (const auto* replace = std::get_if<BackgroundMode::Replace>(&background.value)) {
    w.string("replace").key("image_path").string(replace->image_path);
  } else {
    w.string("none");
  }
  w.end_object();
}

template <class T, std::size_t N>
bool names_field(const Layout<T, N>& layout, std::string_view key) {
  return std::ranges::any_of(layout.fields, [&](const Field<T>& f) { return f.name == key; });
}

// Whether a repeated key is a field that the reader would take: of the record (the top object),
// or of the part under the key that leads to it. A part inside the array form of the record is
// known only by its depth, so there a field of any part counts.
bool known_field(const json::RepeatedKey& r) {
  constexpr std::array<std::string_view, 3> kBackground = {"mode", "radius", "image_path"};
  const auto background = [&] {
    return std::ranges::find(kBackground, r.key) != kBackground.end();
  };
  if (r.depth == 0) return names_field(kSettings, r.key);
  if (r.depth != 1) return false;
  if (r.path.empty()) {
    return names_field(kFraming, r.key) || names_field(kCutout, r.key) ||
           names_field(kAppearance, r.key) || background();
  }
  const auto& part = r.path.front();
  if (part == "framing") return names_field(kFraming, r.key);
  if (part == "cutout") return names_field(kCutout, r.key);
  if (part == "appearance") return names_field(kAppearance, r.key);
  if (part == "background") return background();
  return false;
}

}  // namespace

std::expected<Settings, std::string> read_settings(const nlohmann::json& value) {
  return read_settings(value, {}, {});
}

std::expected<Settings, std::string> read_settings(const nlohmann::json& value,
                                                   std::span<const json::RepeatedKey> repeats) {
  return read_settings(value, repeats, {});
}

std::expected<Settings, std::string> read_settings(const nlohmann::json& value,
                                                   std::span<const json::RepeatedKey> repeats,
                                                   const json::NumberTexts& numbers) {
  for (const auto& r : repeats) {
    if (known_field(r)) return std::unexpected(json::duplicate_field(r.key));
  }
  Settings settings;
  Place at{&numbers, {}};
  if (auto s = read_record(value, kSettings, settings, at); !s) return std::unexpected(s.error());
  return settings;
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  auto parsed = json::parse_noting_repeats(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read_settings(parsed->value, parsed->repeats, parsed->numbers);
}

std::string write_settings(const Settings& s) {
  std::string out;
  out.reserve(512);
  json::Writer w(out);
  w.begin_object();

  const Framing& f = s.framing;
  w.key("framing").begin_object();
  w.key("zoom").f32(f.zoom).key("pan_x").f32(f.pan_x).key("pan_y").f32(f.pan_y);
  w.key("mirror").boolean(f.mirror).key("auto_frame").boolean(f.auto_frame);
  w.key("show_and_tell").boolean(f.show_and_tell);
  w.end_object();

  w.key("background");
  write_background(w, s.background);
  w.key("noise").string(noise_name(s.noise));
  w.key("output_width").u32(s.output_width);
  w.key("output_height").u32(s.output_height);
  w.key("output_fps").u32(s.output_fps);

  const Cutout& c = s.cutout;
  w.key("cutout").begin_object();
  w.key("cutoff").f32(c.cutoff).key("softness").f32(c.softness);
  w.key("steadiness").f32(c.steadiness);
  w.end_object();

  const Appearance& a = s.appearance;
  w.key("appearance").begin_object();
  w.key("smoothing").f32(a.smoothing).key("low_light").boolean(a.low_light);
  w.key("warmth").f32(a.warmth).key("orvanta_light").f32(a.orvanta_light);
  w.key("eye_contact").boolean(a.eye_contact);
  w.end_object();

  w.end_object();
  return out;
}

}  // namespace orvanta::core
