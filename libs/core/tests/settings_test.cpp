/*
 * Pins how settings move between JSON and the Settings record: reading a parsed value, parsing
 * text directly, clamping numbers and writing text back. The helper `read` turns text into a JSON
 * value first, so read_settings sees neither repeated keys nor the digits a number was written
 * with; the SettingsParse tests call parse_settings, which takes account of both. read_ok and
 * read_error wrap `read` for the two outcomes and feed most of the table tests. Written output is
 * compared as exact text and then read back, so key order and number form are fixed here too.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "orvanta/core/settings.h"

namespace orvanta::core {
namespace {

using Json = nlohmann::json;
using Limits = std::numeric_limits<float>;

// Json::parse throws on malformed text, so callers must pass well-formed JSON; the returned error
// is about the kind, range or shape of the values.
std::expected<Settings, std::string> read(const char* text) {
  return read_settings(Json::parse(text));
}

// A failed read records a test failure and yields the defaults, so the calling test carries on
// with its other checks.
Settings read_ok(const char* text) {
  auto s = read(text);
  // The streamed part is evaluated only when the check fails, so error() is not touched on a
  // result that holds a value.
  EXPECT_TRUE(s.has_value()) << text << ": " << s.error();
  return s.value_or(Settings{});
}

// An unexpected success yields a fixed text that matches no expected message, so the comparison
// fails readably instead of asking a successful result for its error.
std::string read_error(const char* text) {
  auto s = read(text);
  return s ? "(read without error)" : s.error();
}

// One input and the whole message expected for it; the wording is compared in full, quotes and
// backticks included.
struct ErrorCase {
  const char* json;
  const char* error;
};

// Takes a span so that tables of different lengths share one loop. The trace names the input, and
// EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
void expect_errors(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error(c.json), c.error);
  }
}

// A u32 is judged by kind first and range second. 30.0 is a floating point and so a wrong type
// although it is whole, while -1 and 4294967296 are integers outside 0 to 4294967295 and so wrong
// values. Float fields are more lenient and take integers as well.
TEST(SettingsRead, ErrorTexts) {
  // In the array rows a reported length counts the whole array, tag included: ["blur",1,2] is
  // length 3. Seven framing elements with a 1 in the fourth place give the boolean error, because
  // that element is read before the length is judged. Unlike the plain records, a background has
  // no default for its mode, radius or image_path once the value is present, so an empty object or
  // array fails.
  const ErrorCase cases[] = {
      // the record itself
      {"5", "invalid type: integer `5`, expected struct Settings"},
      {"null", "invalid type: unit value, expected struct Settings"},
      {R"("x")", R"(invalid type: string "x", expected struct Settings)"},
      {"true", "invalid type: boolean `true`, expected struct Settings"},
      // nested records: null is not a record
      {R"({"framing":null})", "invalid type: unit value, expected struct Framing"},
      {R"({"framing":5})", "invalid type: integer `5`, expected struct Framing"},
      {R"({"cutout":true})", "invalid type: boolean `true`, expected struct Cutout"},
      {R"({"appearance":"a"})", R"(invalid type: string "a", expected struct Appearance)"},
      // u32
      {R"({"output_fps":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"output_fps":0.5})", "invalid type: floating point `0.5`, expected u32"},
      {R"({"output_fps":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"output_fps":-0.0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"output_fps":1e39})", "invalid type: floating point `1.0e+39`, expected u32"},
      // beyond 64 bits the reader holds a floating point
      {R"({"output_fps":99999999999999999999})",
       "invalid type: floating point `100000000000000000000.0`, expected u32"},
      {R"({"output_width":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"output_height":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"output_fps":"30"})", R"(invalid type: string "30", expected u32)"},
      {R"({"output_fps":null})", "invalid type: unit value, expected u32"},
      {R"({"output_fps":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"output_fps":[30]})", "invalid type: sequence, expected u32"},
      {R"({"output_fps":{}})", "invalid type: map, expected u32"},
      {R"({"output_fps":"a\"b"})", R"(invalid type: string "a\"b", expected u32)"},
      // f32
      {R"({"framing":{"zoom":"1"}})", R"(invalid type: string "1", expected f32)"},
      {R"({"framing":{"zoom":null}})", "invalid type: unit value, expected f32"},
      {R"({"cutout":{"softness":false}})", "invalid type: boolean `false`, expected f32"},
      {R"({"appearance":{"warmth":[]}})", "invalid type: sequence, expected f32"},
      // booleans: no numbers, no null
      {R"({"framing":{"mirror":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"framing":{"auto_frame":null}})", "invalid type: unit value, expected a boolean"},
      {R"({"appearance":{"eye_contact":0}})", "invalid type: integer `0`, expected a boolean"},
      {R"({"appearance":{"low_light":"true"}})",
       R"(invalid type: string "true", expected a boolean)"},
      // noise
      {R"({"noise":"loud"})", "unknown variant `loud`, expected one of `off`, `light`, `strong`"},
      {R"({"noise":"Off"})", "unknown variant `Off`, expected one of `off`, `light`, `strong`"},
      {R"({"noise":{"loud":null}})",
       "unknown variant `loud`, expected one of `off`, `light`, `strong`"},
      {R"({"noise":{}})", "invalid value: map, expected map with a single key"},
      {R"({"noise":{"light":null,"off":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"noise":{"light":5}})", "invalid type: integer `5`, expected unit"},
      {R"({"noise":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"noise":null})", "invalid type: unit value, expected string or map"},
      {R"({"noise":["off"]})", "invalid type: sequence, expected string or map"},
      // background, object form
      {R"({"background":5})",
       "invalid type: integer `5`, expected internally tagged enum "
       "BackgroundMode"},
      {R"({"background":null})",
       "invalid type: unit value, expected internally tagged enum BackgroundMode"},
      {R"({"background":"none"})",
       R"(invalid type: string "none", expected internally tagged enum BackgroundMode)"},
      {R"({"background":{"mode":"blur"}})", "missing field `radius`"},
      {R"({"background":{"radius":5}})", "missing field `mode`"},
      {R"({"background":{}})", "missing field `mode`"},
      {R"({"background":{"mode":5}})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"background":{"mode":null,"radius":5}})",
       "invalid type: unit value, expected variant identifier"},
      {R"({"background":{"mode":"fog"}})",
       "unknown variant `fog`, expected one of `none`, `blur`, `replace`"},
      {R"({"background":{"mode":"Blur","radius":1}})",
       "unknown variant `Blur`, expected one of `none`, `blur`, `replace`"},
      {R"({"background":{"mode":"replace"}})", "missing field `image_path`"},
      {R"({"background":{"mode":"replace","radius":3}})", "missing field `image_path`"},
      {R"({"background":{"mode":"replace","image_path":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"background":{"mode":"replace","image_path":null}})",
       "invalid type: unit value, expected a string"},
      {R"({"background":{"mode":"blur","radius":-3}})",
       "invalid value: integer `-3`, expected u32"},
      {R"({"background":{"mode":"blur","radius":2.5}})",
       "invalid type: floating point `2.5`, expected u32"},
      // background, array form
      {R"({"background":[]})", "missing field `mode`"},
      {R"({"background":[5]})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"background":["fog"]})",
       "unknown variant `fog`, expected one of `none`, `blur`, `replace`"},
      {R"({"background":["blur"]})", "missing field `radius`"},
      {R"({"background":["replace"]})", "missing field `image_path`"},
      {R"({"background":["replace",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"background":["blur",30.0]})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"background":["blur",1,2]})", "invalid length 3, expected fewer elements in array"},
      {R"({"background":["none",5]})", "invalid length 2, expected fewer elements in array"},
      // array forms: elements first, then the length
      {R"({"framing":[1,0,0,false,false,false,true]})",
       "invalid length 7, expected fewer elements in array"},
      {R"({"framing":[1,0,0,1,false,false,true]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"cutout":[0,0,0,0]})", "invalid length 4, expected fewer elements in array"},
      {R"({"appearance":[0,false,0,0,false,0]})",
       "invalid length 6, expected fewer elements in array"},
      {R"([{},{"mode":"none"},"off",1280,720,30,{},{},0])",
       "invalid length 9, expected fewer elements in array"},
      {R"([null])", "invalid type: unit value, expected struct Framing"},
      {R"([{},{"mode":"none"},"off",-1])", "invalid value: integer `-1`, expected u32"},
  };
  expect_errors(cases);
}

// With several bad values the first in byte order of the key names is reported (in the array
// form, the first in element order).
TEST(SettingsRead, FirstBadValueInByteOrderWins) {
  // nlohmann's default object keeps its keys sorted, so the order in the text plays no part:
  // output_width -1 written before output_fps -2 still reports -2. The longer framing and
  // appearance rows drop the key that was just reported, which brings the next one in order to
  // light: auto_frame, then mirror, then pan_x, then show_and_tell.
  const ErrorCase cases[] = {
      {R"({"noise":"loud","framing":5})", "invalid type: integer `5`, expected struct Framing"},
      {R"({"output_width":-1,"output_fps":-2})", "invalid value: integer `-2`, expected u32"},
      {R"({"output_width":-1,"output_height":-3})", "invalid value: integer `-3`, expected u32"},
      {R"({"output_fps":-1,"noise":7})", "invalid type: integer `7`, expected string or map"},
      {R"({"framing":1,"cutout":2})", "invalid type: integer `2`, expected struct Cutout"},
      {R"({"cutout":3,"background":2})",
       "invalid type: integer `2`, expected internally tagged enum BackgroundMode"},
      {R"({"background":2,"appearance":1})",
       "invalid type: integer `1`, expected struct Appearance"},
      {R"({"framing":{"zoom":"z","show_and_tell":1,"pan_y":"y","pan_x":"x","mirror":2,)"
       R"("auto_frame":3}})",
       "invalid type: integer `3`, expected a boolean"},
      {R"({"framing":{"zoom":"z","show_and_tell":1,"pan_y":"y","pan_x":"x","mirror":2}})",
       "invalid type: integer `2`, expected a boolean"},
      {R"({"framing":{"zoom":"z","show_and_tell":1,"pan_y":"y","pan_x":"x"}})",
       R"(invalid type: string "x", expected f32)"},
      {R"({"framing":{"zoom":"z","show_and_tell":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"appearance":{"warmth":"w","smoothing":"s","orvanta_light":"o","low_light":1,)"
       R"("eye_contact":2}})",
       "invalid type: integer `2`, expected a boolean"},
      {R"({"appearance":{"warmth":"w","smoothing":"s","orvanta_light":"o","low_light":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"appearance":{"warmth":"w","smoothing":"s","orvanta_light":"o"}})",
       R"(invalid type: string "o", expected f32)"},
      {R"({"cutout":{"steadiness":"t","softness":"s","cutoff":"c"}})",
       R"(invalid type: string "c", expected f32)"},
      {R"({"background":{"radius":"r","mode":"blur"}})",
       R"(invalid type: string "r", expected u32)"},
      {R"({"background":{"radius":"r","mode":7}})",
       "invalid type: integer `7`, expected variant identifier"},
      {R"([{"zoom":"z"},5])", R"(invalid type: string "z", expected f32)"},
      {R"([{},5,"loud"])",
       "invalid type: integer `5`, expected internally tagged enum "
       "BackgroundMode"},
  };
  expect_errors(cases);
}

// Keys match by exact case. "Framing":null and "Zoom":"x" would be errors if they were taken for
// the real fields, so getting the defaults shows they were skipped. In the same way mode none
// ignores an image_path of 3, although a number is the wrong type for it.
TEST(SettingsRead, EmptyFormsAndUnknownKeysGiveDefaults) {
  const char* cases[] = {
      "{}",
      "[]",
      R"({"zoom":2,"Framing":null,"extra":{"deep":[null,{"x":1}]}})",
      R"({"framing":{"Zoom":"x","unknown":null},"cutout":{},"appearance":[]})",
      R"({"background":{"mode":"none","radius":5,"image_path":3}})",
      R"({"background":["none"],"noise":"off"})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(read_ok(c), Settings{});
  }
}

// Reading and clamping are separate steps. A zoom of 7 must stay 7 in the record and become 4 only
// in the result of clamped(), so code that needs values in range has to ask for the clamped form.
TEST(SettingsRead, ValuesAreReadAsSent) {
  // Numbers are stored as sent; the engine clamps framing and appearance, cutout only at use.
  const Settings zoomed = read_ok(R"({"framing":{"zoom":7}})");
  EXPECT_EQ(zoomed.framing.zoom, 7.0f);
  EXPECT_EQ(zoomed.framing.clamped().zoom, 4.0f);
  EXPECT_EQ(read_ok(R"({"framing":{"zoom":0}})").framing.clamped().zoom, 1.0f);

  const Settings cut = read_ok(R"({"cutout":{"cutoff":5}})");
  EXPECT_EQ(cut.cutout.cutoff, 5.0f);
  EXPECT_EQ(cut.cutout.clamped().cutoff, 1.0f);

  // A mode may be a bare name or an object whose single key is the name and whose value is null.
  EXPECT_EQ(read_ok(R"({"noise":{"light":null}})").noise, NoiseMode::Light);
  EXPECT_EQ(read_ok(R"({"noise":"strong"})").noise, NoiseMode::Strong);
  EXPECT_EQ(read_ok(R"({"noise":{"off":null}})").noise, NoiseMode::Off);

  // Reading bounds these fields by the u32 type alone. Zero and 4294967295 both pass, so code that
  // uses the sizes cannot take a nonzero or reasonable value for granted.
  const Settings sizes =
      read_ok(R"({"output_width":4294967295,"output_height":0,"output_fps":60})");
  EXPECT_EQ(sizes.output_width, 4294967295u);
  EXPECT_EQ(sizes.output_height, 0u);
  EXPECT_EQ(sizes.output_fps, 60u);

  const Settings flags = read_ok(
      R"({"framing":{"mirror":true,"auto_frame":true,"show_and_tell":true},)"
      R"("appearance":{"low_light":true,"eye_contact":true,"warmth":-0.25,"smoothing":0.75,)"
      R"("orvanta_light":1}})");
  EXPECT_TRUE(flags.framing.mirror && flags.framing.auto_frame && flags.framing.show_and_tell);
  EXPECT_TRUE(flags.appearance.low_light && flags.appearance.eye_contact);
  EXPECT_EQ(flags.appearance.warmth, -0.25f);
  EXPECT_EQ(flags.appearance.smoothing, 0.75f);
  // Sent as the integer 1, which a float field accepts, while a boolean field refuses it.
  EXPECT_EQ(flags.appearance.orvanta_light, 1.0f);
}

// Fields that belong to another variant are ignored, so blur with an image_path is still just
// Blur{12}. An empty image_path counts as present, which keeps it apart from the missing field
// error. Key order is free: image_path may come before mode.
TEST(SettingsRead, BackgroundVariants) {
  struct Case {
    const char* json;
    BackgroundMode expected;
  };
  const Case cases[] = {
      {R"({"mode":"none"})", {BackgroundMode::None{}}},
      {R"({"mode":"blur","radius":12})", {BackgroundMode::Blur{12}}},
      {R"({"mode":"blur","radius":12,"image_path":"x"})", {BackgroundMode::Blur{12}}},
      {R"({"mode":"blur","radius":4294967295})", {BackgroundMode::Blur{4294967295u}}},
      {R"({"image_path":"window:abc","mode":"replace"})", {BackgroundMode::Replace{"window:abc"}}},
      {R"({"mode":"replace","image_path":""})", {BackgroundMode::Replace{""}}},
      {R"(["blur",12])", {BackgroundMode::Blur{12}}},
      {R"(["replace","/tmp/a b.png"])", {BackgroundMode::Replace{"/tmp/a b.png"}}},
      {R"(["none"])", {BackgroundMode::None{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The inner braces start with a string, so nlohmann builds an object with the single key
    // background rather than an array.
    const auto s = read_settings(Json{{"background", Json::parse(c.json)}});
    // Must stop the test on failure, since the next check dereferences the result.
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->background, c.expected);
  }
}

// Elements go to fields by position, in the same order in which the writer lists the keys. Missing
// elements at the end keep their defaults: [1.5,0,-1,true] fills zoom, the two pans and mirror,
// and leaves auto_frame and show_and_tell false. Changing the field order would therefore change
// what existing arrays mean.
TEST(SettingsRead, ArrayForms) {
  const Settings framing = read_ok(R"({"framing":[2,0.5]})");
  Framing expected;
  expected.zoom = 2.0f;
  expected.pan_x = 0.5f;
  EXPECT_EQ(framing.framing, expected);

  const Settings whole = read_ok(
      R"([[1.5,0,-1,true],["blur",3],"light",640,480,15,[0.25],[0.5,true,-0.5,0.75,true]])");
  // Starts from the defaults and sets what the array gives, so fields it leaves out, such as
  // softness and steadiness, are compared with their defaults.
  Settings want;
  want.framing.zoom = 1.5f;
  want.framing.pan_y = -1.0f;
  want.framing.mirror = true;
  want.background.value = BackgroundMode::Blur{3};
  want.noise = NoiseMode::Light;
  want.output_width = 640;
  want.output_height = 480;
  want.output_fps = 15;
  want.cutout.cutoff = 0.25f;
  // Aggregate initialisation follows member order, which here is also the element order:
  // smoothing, low_light, warmth, orvanta_light, eye_contact.
  want.appearance = {0.5f, true, -0.5f, 0.75f, true};
  EXPECT_EQ(whole, want);

  // A short top-level array keeps the defaults for the rest.
  Settings partial;
  // Strong sits in the third element; the two before it spell out default values, since a position
  // cannot be skipped.
  partial.noise = NoiseMode::Strong;
  EXPECT_EQ(read_ok(R"([{},{"mode":"none"},"strong"])"), partial);
}

// Any number is accepted for a float field and rounded to the nearest float, ties to even.
// 16777217 is 2^24 + 1, halfway between 2^24 and 2^24 + 2, and goes to 2^24. Magnitudes too large
// become infinity and 1e-50 becomes zero; neither is an error.
TEST(SettingsRead, NumbersBecomeNearestFloats) {
  struct Case {
    Json value;
    float expected;
  };
  // FLT_MAX is 0x1.fffffep127. A tie rounds to even, here up to 2^128, which a float can only hold
  // as infinity. The next double toward zero lies nearer to FLT_MAX and must give FLT_MAX, so this
  // pair of cases fixes the exact boundary.
  constexpr double kHalfwayPastMax = 0x1.ffffffp127;  // between FLT_MAX and 2^128
  const Case cases[] = {
      {Json(0.1), 0.1f},
      {Json(7), 7.0f},
      {Json(-3), -3.0f},
      {Json(16777217), 16777216.0f},
      {Json(std::uint64_t{18446744073709551615u}), 18446744073709551616.0f},
      {Json(1e39), Limits::infinity()},
      {Json(-1e39), -Limits::infinity()},
      {Json(1e-50), 0.0f},
      {Json(kHalfwayPastMax), Limits::infinity()},
      {Json(std::nextafter(kHalfwayPastMax, 0.0)), Limits::max()},
      {Json(-std::nextafter(kHalfwayPastMax, 0.0)), Limits::lowest()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto s = read_settings(Json{{"cutout", {{"softness", c.value}}}});
    ASSERT_TRUE(s) << s.error();
    // Exact comparison is intended: each case has one right float, and infinities of the same sign
    // compare equal.
    EXPECT_EQ(s->cutout.softness, c.expected);
  }
}

// A decimal rounded to a double and then to a float can land one float step from the float
// nearest the decimal; read from text, each float is the decimal rounded once.
TEST(SettingsParse, EachFloatIsItsOwnTextRoundedOnce) {
  // The expected value is given as bits because the error looked for is a single float step, which
  // is hard to see in decimal.
  struct Case {
    const char* text;
    std::uint32_t bits;  // the nearest float to the decimal
  };
  // 0x3f800001 is the float just after 1.0. The last two rows show that underflow gives positive
  // zero and overflow gives negative infinity, 0xff800000, instead of a refusal.
  const Case cases[] = {
      // The writer's text of the float 0x15ae43fd; through a double it read as 0x15ae43fe.
      {"7.038531e-26", 0x15ae43fdu},
      // Just above the midpoint between 1 and the next float: the double is the midpoint itself,
      // which a second rounding takes down to the even 1.
      {"1.0000000596046447763", 0x3f800001u},
      {"0.1", 0x3dcccccdu},
      {"1e-50", 0x00000000u},
      {"-1e39", 0xff800000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The decimal is pasted in as text. Building a Json number here would round it to a double
    // first and lose the very digits under test.
    const auto object = parse_settings(std::string(R"({"framing":{"zoom":)") + c.text + "}}");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(object->framing.zoom), c.bits);
    // The array form finds its numbers by index.
    const auto array = parse_settings(std::string(R"([[1,1,)") + c.text + "]]");
    ASSERT_TRUE(array) << array.error();
    // The decimal is the third element of framing, so it arrives in pan_y rather than zoom.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(array->framing.pan_y), c.bits);
  }
  // What the writer writes reads back to the same record.
  Settings s;
  // A detour through a double moves this float to 0x15ae43fe, so the round trip below depends on
  // parse_settings rounding the text once.
  s.framing.zoom = std::bit_cast<float>(0x15ae43fdu);
  s.appearance.warmth = std::bit_cast<float>(0x3f800001u);
  const auto written = write_settings(s);
  // Confirms that the awkward decimal really is in the output; without it the round trip would not
  // exercise the double rounding.
  ASSERT_NE(written.find("7.038531e-26"), std::string::npos) << written;
  // A std::expected equals a plain Settings only when it holds a value, so a failed parse also
  // fails here.
  EXPECT_EQ(parse_settings(written), s);
  // A parsed value without its texts keeps the double's rounding.
  EXPECT_EQ(
      std::bit_cast<std::uint32_t>(read_ok(R"({"framing":{"zoom":7.038531e-26}})").framing.zoom),
      0x15ae43feu);
}

// Json::parse has already dropped the earlier value when read_settings runs, so repeats cannot be
// reported on this path; parse_settings is the one that refuses them.
TEST(SettingsRead, RepeatedKeyKeepsItsLastValue) {
  // The reader keeps one value per key; this pins that the parser keeps the last one.
  EXPECT_EQ(read_ok(R"({"output_fps":10,"output_fps":20})").output_fps, 20u);
  // The bad first value is overwritten before it can be read, so no error results. In the next
  // check the bad value comes last and is the one reported.
  EXPECT_EQ(read_ok(R"({"output_fps":"bad","output_fps":25})").output_fps, 25u);
  EXPECT_EQ(read_error(R"({"output_fps":25,"output_fps":"bad"})"),
            R"(invalid type: string "bad", expected u32)");
}

// Whether a repeat matters depends on the record that holds it: zoom twice in framing is refused,
// but zoom twice in cutout is an unknown key there and passes. The check also follows array
// positions, so the first element of a top-level array is treated as framing.
TEST(SettingsParse, ARepeatedFieldIsRefusedAndUnknownKeysMayRepeat) {
  struct Case {
    const char* text;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {R"({"output_fps":10,"output_fps":20})", "duplicate field `output_fps`"},
      {R"({"framing":{"zoom":1,"zoom":2}})", "duplicate field `zoom`"},
      {R"({"background":{"mode":"blur","radius":3,"radius":4}})", "duplicate field `radius`"},
      {R"({"appearance":{"warmth":0.1,"eye_contact":true,"warmth":0.2}})",
       "duplicate field `warmth`"},
      {R"([{"zoom":1,"zoom":2}])", "duplicate field `zoom`"},
      {R"({"extra":1,"extra":2})", ""},
      {R"({"cutout":{"zoom":1,"zoom":2}})", ""},
      {R"({"framing":{"zoom":1},"cutout":{"cutoff":0.5}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // This local hides the helper of the same name; the text goes to parse_settings directly,
    // because the helper would lose the repeats.
    const auto read = parse_settings(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      // Asking for the error of a result that holds a value is undefined, so the test must stop
      // here if the read succeeded.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // The first object would read on its own, so the refusal comes from the second document after
  // it.
  EXPECT_FALSE(parse_settings(R"({"output_fps":30} {})").has_value());
}

// Integers built in code (signed even when positive) follow the same u32 rules.
TEST(SettingsRead, SignedIntegersInCodeBuiltValues) {
  // The JSON parser stores nonnegative integers as unsigned, so a positive signed integer comes
  // from code that builds the value itself.
  EXPECT_EQ(read_settings(Json{{"output_fps", std::int64_t{24}}})->output_fps, 24u);
  // This is 2^32, one above the largest u32; narrowing it without a range check would turn it into
  // 0.
  EXPECT_EQ(read_settings(Json{{"output_fps", std::int64_t{4294967296}}}).error(),
            "invalid value: integer `4294967296`, expected u32");
  // JSON text cannot spell NaN, so this case has to be built in code. It is refused for being a
  // floating point, before any conversion to an integer.
  EXPECT_EQ(read_settings(Json{{"output_fps", std::nan("")}}).error(),
            "invalid type: floating point `NaN`, expected u32");
}

// NaN compares false with both bounds, so plain comparisons would let it through and it needs a
// result of its own. That result is the default of the field: 1 for zoom, 0.5 for the cutout
// numbers and 0 for the rest. Infinities go to the nearer bound.
TEST(SettingsClamp, EachNumberIntoRange) {
  constexpr float kNaN = Limits::quiet_NaN();
  constexpr float kInf = Limits::infinity();
  // One input is fed to each number, with one expected column per distinct range. An input of 2.5
  // stays 2.5 as a zoom but becomes 1 in the other columns.
  struct Case {
    float in, zoom, pan, cut, smoothing, warmth;
  };
  // in -> zoom (1..4, NaN 1), pans (-1..1, NaN 0), cutout (0..1, NaN 0.5),
  // smoothing and light (0..1, NaN 0), warmth (-1..1, NaN 0)
  const Case cases[] = {
      {kNaN, 1, 0, 0.5f, 0, 0},
      {kInf, 4, 1, 1, 1, 1},
      {-kInf, 1, -1, 0, 0, -1},
      {7, 4, 1, 1, 1, 1},
      {0, 1, 0, 0, 0, 0},
      {-0.5f, 1, -0.5f, 0, 0, -0.5f},
      {0.25f, 1, 0.25f, 0.25f, 0.25f, 0.25f},
      {2.5f, 2.5f, 1, 1, 1, 1},
      {-2, 1, -1, 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The flags are passed along to show that clamping leaves them unchanged.
    const Framing f = Framing{c.in, c.in, c.in, true, false, true}.clamped();
    EXPECT_EQ(f, (Framing{c.zoom, c.pan, c.pan, true, false, true}));
    EXPECT_EQ((Cutout{c.in, c.in, c.in}.clamped()), (Cutout{c.cut, c.cut, c.cut}));
    const Appearance a = Appearance{c.in, true, c.in, c.in, true}.clamped();
    // orvanta_light shares the range of smoothing and so reuses its column; warmth alone may be
    // negative here.
    EXPECT_EQ(a, (Appearance{c.smoothing, true, c.warmth, c.smoothing, true}));
  }
}

// Compared byte for byte, so the order is that of the fields, not sorted. Whole floats keep their
// point, as in 1.0, while u32 fields have none, which matters because the reader refuses 30.0 for
// a u32.
constexpr const char* kDefaultsText =
    R"({"framing":{"zoom":1.0,"pan_x":0.0,"pan_y":0.0,"mirror":false,"auto_frame":false,)"
    R"("show_and_tell":false},"background":{"mode":"none"},"noise":"off","output_width":1280,)"
    R"("output_height":720,"output_fps":30,"cutout":{"cutoff":0.5,"softness":0.5,)"
    R"("steadiness":0.5},"appearance":{"smoothing":0.0,"low_light":false,"warmth":0.0,)"
    R"("orvanta_light":0.0,"eye_contact":false}})";

TEST(SettingsWrite, Defaults) {
  EXPECT_EQ(write_settings(Settings{}), kDefaultsText);
  // Reading the defaults back cannot tell a field that was read from one that was ignored; records
  // with other values are needed for that.
  EXPECT_EQ(read_ok(kDefaultsText), Settings{});
}

// The values sit at edges: the largest u32 and zero, a float written in scientific form, and a
// path whose quote, backslash and newline need escaping. A cutoff of 5.0 is beyond its clamped
// range and must still be written as stored.
TEST(SettingsWrite, NonDefaultRecordExactAndRoundTrip) {
  Settings s;
  s.framing = {2.5f, 0.1f, -1.0f, true, true, false};
  s.background.value = BackgroundMode::Replace{"/Users/a \"b\"\\c\n.png"};
  s.noise = NoiseMode::Strong;
  s.output_width = 4294967295u;
  s.output_height = 0;
  s.output_fps = 60;
  s.cutout = {5.0f, 1e-7f, 0.3f};
  s.appearance = {1.0f, true, -0.2f, 0.33333334f, true};

  const std::string text = write_settings(s);
  // Inside the raw string, \n is a backslash and an n, the escaped form of the real newline held
  // in the path.
  EXPECT_EQ(text,
            R"({"framing":{"zoom":2.5,"pan_x":0.1,"pan_y":-1.0,"mirror":true,"auto_frame":true,)"
            R"("show_and_tell":false},"background":{"mode":"replace","image_path":)"
            R"("/Users/a \"b\"\\c\n.png"},"noise":"strong","output_width":4294967295,)"
            R"("output_height":0,"output_fps":60,"cutout":{"cutoff":5.0,"softness":1.0e-7,)"
            R"("steadiness":0.3},"appearance":{"smoothing":1.0,"low_light":true,"warmth":-0.2,)"
            R"("orvanta_light":0.33333334,"eye_contact":true}})");
  // This path reads floats through a double. The values chosen here survive that, unlike
  // 7.038531e-26 above.
  EXPECT_EQ(read_settings(Json::parse(text)), s);

  s.background.value = BackgroundMode::Blur{12};
  s.noise = NoiseMode::Light;
  const std::string blurred = write_settings(s);
  // The search text runs on into the noise key, which also shows that radius is the last field and
  // nothing of the earlier Replace remains.
  EXPECT_NE(blurred.find(R"("background":{"mode":"blur","radius":12},"noise":"light")"),
            std::string::npos);
  EXPECT_EQ(read_settings(Json::parse(blurred)), s);
}

// JSON has no infinity or NaN, so the writer puts null in their place. Reading 1e39 is enough to
// get an infinite cutoff into the record, since reading does not clamp.
TEST(SettingsWrite, NonFiniteCutoutIsEchoedAsNull) {
  const Settings s = read_ok(R"({"cutout":{"cutoff":1e39,"softness":-1e39}})");
  EXPECT_EQ(s.cutout.cutoff, Limits::infinity());
  const std::string text = write_settings(s);
  EXPECT_NE(text.find(R"("cutout":{"cutoff":null,"softness":null,"steadiness":0.5})"),
            std::string::npos)
      << text;
  Settings nan;
  // Set directly on the record, because no JSON number reads as NaN.
  nan.appearance.warmth = Limits::quiet_NaN();
  EXPECT_NE(write_settings(nan).find(R"("warmth":null)"), std::string::npos);
  // The echo is still JSON, though a null is not read back as a number.
  EXPECT_EQ(read_error(text.c_str()), "invalid type: unit value, expected f32");
}

}  // namespace
}  // namespace orvanta::core
