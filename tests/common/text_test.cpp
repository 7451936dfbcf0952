// Reading logs that may hold bytes that are not UTF-8.
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace tallyglow::common {
namespace {

TEST(Text, DropInvalidUtf8KeepsEveryValidCharacter) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"触发状态：BUSY", "触发状态：BUSY"},
      {"a\xff"
       "b",
       "ab"},
      {"\xe4\xb8"
       "A",
       "A"},                                       // a character cut short
      {"\xc0\xaf", ""},                            // an overlong "/"
      {"\xed\xa0\x80x", "x"},                      // a surrogate
      {"\xf0\x9f\x92\xa1!", "\xf0\x9f\x92\xa1!"},  // beyond the basic plane
      {"\xf4\x90\x80\x80", ""},                    // beyond U+10FFFF
      {"end\xe4", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_invalid_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tallyglow::common
