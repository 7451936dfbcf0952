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

}  // namespace
}  // namespace tallyglow::common
