// The reader's words for a value of the wrong kind, and the parse that still sees repeated keys.
#include "orvanta/core/json_read.h"

#include <gtest/gtest.h>

namespace orvanta::core::json {
namespace {

using nlohmann::json;

TEST(JsonRepeats, EveryRepeatIsFoundWithWhereItSits) {
  struct Case {
    const char* text;
    std::vector<RepeatedKey> repeats;
    json value;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}, json{{"a", 1}, {"b", 2}}},
      // The value keeps the last of a repeated key; the repeat is still reported.
      {R"({"a":1,"a":2})", {{{}, 0, "a"}}, json{{"a", 2}}},
      {R"({"o":{"k":1,"k":2,"k":3}})", {{{"o"}, 1, "k"}, {{"o"}, 1, "k"}}, json{{"o", {{"k", 3}}}}},
      // Arrays add a level of depth but no key to the path.
      {R"([{"k":1},{"k":1,"k":2}])", {{{}, 1, "k"}}, json::array({{{"k", 1}}, {{"k", 2}}})},
      {R"({"l":[[{"k":0,"k":1}]]})", {{{"l"}, 3, "k"}}, json{{"l", {{{{"k", 1}}}}}}},
      // The same key in sibling objects is no repeat.
      {R"([{"k":1},{"k":2}])", {}, json::array({{{"k", 1}}, {{"k", 2}}})},
      {R"( "text" )", {}, json("text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_noting_repeats(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->value, c.value);
    EXPECT_EQ(parsed->repeats, c.repeats);
  }
}

TEST(JsonRepeats, TextThatIsNotOneDocumentIsRefused) {
  for (const char* text : {"", "{", R"({"a":1} x)", R"({"a":1}{"a":1})", "[1,]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_noting_repeats(text).has_value());
  }
}

TEST(JsonNumberTexts, EachFloatKeepsItsOwnTextAtItsPlace) {
  struct Case {
    const char* text;
    NumberTexts numbers;
  };
  const Case cases[] = {
      // Integers are exact already; only floating-point numbers keep their text.
      {R"({"a":1,"b":2.50,"c":-0.0})", {{"/b", "2.50"}, {"/c", "-0.0"}}},
      {R"({"f":{"zoom":7.038531e-26},"l":[1.0,[2E3]]})",
       {{"/f/zoom", "7.038531e-26"}, {"/l/0", "1.0"}, {"/l/1/0", "2E3"}}},
      // Keys are pointer steps: "~" and "/" escaped.
      {R"({"a/b":{"~":0.5}})", {{"/a~1b/~0", "0.5"}}},
      // A repeated key keeps the numbers of its last value only.
      {R"({"k":{"x":0.1,"y":0.2},"k":{"x":0.3}})", {{"/k/x", "0.3"}}},
      {R"({"k":0.1,"k":5})", {}},
      {R"({"k":[0.1],"kk":0.2,"k":1})", {{"/kk", "0.2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_noting_repeats(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->numbers, c.numbers);
  }
  const NumberTexts all = {{"/args/s/x", "1.5"}, {"/args/s", "2.5"}, {"/args/st/y", "3.5"}};
  EXPECT_EQ(numbers_under(all, "/args/s"), (NumberTexts{{"", "2.5"}, {"/x", "1.5"}}));
  EXPECT_EQ(pointer_step("a~/b"), "/a~0~1b");
}

// Hostile texts are refused where they enter, before they take memory or stack beyond a bound.
TEST(JsonRepeats, HostileTextIsRefusedBeforeItGrows) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_noting_repeats(nested(kMaxDepth, '[', ']')).has_value());
  EXPECT_EQ(parse_noting_repeats(nested(kMaxDepth + 1, '[', ']')).error(),
            "nesting deeper than 128 levels");
  std::string objects;
  for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxDepth + 1, '}');
  EXPECT_EQ(parse_noting_repeats(objects).error(), "nesting deeper than 128 levels");

  // Each repeat keeps the path of keys to its object: under one long key, many short repeats
  // would keep that key many times over.
  const std::string key(4096, 'k');
  std::string repeats = R"({")" + key + R"(":{)";
  for (int i = 0; i < 64; ++i) repeats += R"("a":1,)";
  repeats += R"("a":1}})";
  EXPECT_EQ(parse_noting_repeats(repeats).error(), "too many repeated keys");
  std::string floats = R"({")" + key + R"(":[)";
  for (int i = 0; i < 64; ++i) floats += "0.5,";
  floats += "0.5]}";
  EXPECT_EQ(parse_noting_repeats(floats).error(), "too many repeated keys");
  // A few repeats under a short path are fine.
  EXPECT_TRUE(parse_noting_repeats(R"({"o":{"a":1,"a":2,"a":3},"f":[0.5,0.25]})").has_value());
}

TEST(JsonReaderWords, DescribeWhatWasFound) {
  EXPECT_EQ(invalid_type(json("x"), "a boolean"), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(invalid_type(json(nullptr), "f64"), "invalid type: unit value, expected f64");
  EXPECT_EQ(duplicate_field("scenes"), "duplicate field `scenes`");
}

}  // namespace
}  // namespace orvanta::core::json
