#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tallyglow::common {
namespace {

const Json kSample = Json::parse(R"({"ok": true, "name": "中文 é", "emoji": "😀", "n": [1, -2, 2.5],
                                     "empty": {}, "none": [], "nested": {"a": null, "q": "a\"b\\c\n"}})");

TEST(JsonStyles, ServiceStyleEscapesEveryNonAsciiCharacter) {
  EXPECT_EQ(
      to_service_json(kSample),
      R"({"ok": true, "name": "\u4e2d\u6587 \u00e9", "emoji": "\ud83d\ude00", "n": [1, -2, 2.5], )"
      R"("empty": {}, "none": [], "nested": {"a": null, "q": "a\"b\\c\n"}})");
}

TEST(JsonStyles, LineStyleKeepsUtf8) {
  EXPECT_EQ(to_line_json(Json{{"name", "中文"}, {"x", Json::array({1, "b"})}}),
            R"({"name": "中文", "x": [1, "b"]})");
}

TEST(JsonStyles, IndentedStyleUsesTwoBlanksAndCompactEmpties) {
  EXPECT_EQ(to_indented_json(kSample),
            "{\n  \"ok\": true,\n  \"name\": \"中文 é\",\n  \"emoji\": \"😀\",\n  \"n\": [\n    1,\n"
            "    -2,\n    2.5\n  ],\n  \"empty\": {},\n  \"none\": [],\n  \"nested\": {\n"
            "    \"a\": null,\n    \"q\": \"a\\\"b\\\\c\\n\"\n  }\n}");
}

TEST(JsonStyles, ControlCharactersAndInvalidUtf8) {
  EXPECT_EQ(to_line_json(Json(std::string("a\x01z\x7f"))), "\"a\\u0001z\x7f\"");
  EXPECT_EQ(to_service_json(Json(std::string("\x7f"))), "\"\\u007f\"");
  EXPECT_EQ(to_service_json(Json(std::string("bad\xff"))), "\"bad\\ufffd\"");
}

TEST(JsonStyles, FloatsReadLikeTheirShortestForm) {
  const std::pair<double, const char*> cases[] = {{1.5, "1.5"},
                                                  {100.0, "100.0"},
                                                  {0.0, "0.0"},
                                                  {-2.0, "-2.0"},
                                                  {1e-05, "1e-05"},
                                                  {0.0001, "0.0001"},
                                                  {1e16, "1e+16"},
                                                  {1e15, "1000000000000000.0"},
                                                  {1734000000.125, "1734000000.125"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text) << text;
}

TEST(JsonParse, StrictWithByteOrderMarkSkipped) {
  EXPECT_EQ(parse_json("\xEF\xBB\xBF{\"a\": 1}")->at("a"), 1);
  EXPECT_FALSE(parse_json("{\"a\": 1,}"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_FALSE(parse_json("{\"a\": \"\xff\"}"));
  const auto ordered = parse_json(R"({"z": 1, "a": 2, "m": 3})");
  EXPECT_EQ(to_line_json(*ordered), R"({"z": 1, "a": 2, "m": 3})");
}

// `levels` nested arrays around `inner`, as text.
std::string nested_arrays(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonParse, NestingDeeperThanTheLimitIsRefused) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested_arrays(MAX_JSON_DEPTH), true},
      {nested_arrays(MAX_JSON_DEPTH + 1), false},
      {"{\"a\": " + nested_arrays(MAX_JSON_DEPTH - 1) + "}", true},
      {"{\"a\": " + nested_arrays(MAX_JSON_DEPTH) + "}", false},
      {"{\"state\": " + nested_arrays(24000) + "}", false},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(parse_json(c.text, &error).has_value(), c.accepted) << c.text.size();
    if (!c.accepted) {
      EXPECT_EQ(error, "JSON nested deeper than 128 levels");
    }
  }
  std::string error;
  EXPECT_FALSE(parse_json("[1,]", &error));
  EXPECT_NE(error.find("parse error at line 1, column 4"), std::string::npos) << error;
}

TEST(JsonStyles, WritingDoesNotRecurseIntoDeepValues) {
  // Far deeper than any parsed value: the writers walk it without using the call stack.
  constexpr size_t LEVELS = 200000;
  Json deep = Json::array();
  Json* innermost = &deep;
  for (size_t i = 1; i < LEVELS; ++i) {
    innermost->push_back(Json::array());
    innermost = &innermost->back();
  }
  EXPECT_EQ(to_line_json(deep), nested_arrays(LEVELS));
  EXPECT_EQ(to_indented_json(Json::array({Json::array({1})})), "[\n  [\n    1\n  ]\n]");
}

TEST(JsonParse, IntegersKeepEveryDigitWritten) {
  for (const std::string text :
       {"12345678901234567890123", "-98765432109876543210", "18446744073709551615",
        "-9223372036854775808", "7", "2.5", "1e+22"}) {
    const auto parsed = parse_json("{\"n\": [" + text + "]}");
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(to_indented_json(*parsed), "{\n  \"n\": [\n    " + text + "\n  ]\n}");
    EXPECT_EQ(to_service_json(*parsed), "{\"n\": [" + text + "]}");
  }
  EXPECT_EQ(raw_number_text(*parse_json("12345678901234567890123")), "12345678901234567890123");
  EXPECT_EQ(raw_number_text(*parse_json("1.5")), std::nullopt);
}

}  // namespace
}  // namespace tallyglow::common
