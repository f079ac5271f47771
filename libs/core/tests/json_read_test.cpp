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

TEST(JsonReaderWords, DescribeWhatWasFound) {
  EXPECT_EQ(invalid_type(json("x"), "a boolean"), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(invalid_type(json(nullptr), "f64"), "invalid type: unit value, expected f64");
  EXPECT_EQ(duplicate_field("scenes"), "duplicate field `scenes`");
}

}  // namespace
}  // namespace orvanta::core::json
