/*
 * Checks ble_write_line and notification_lines against FakeBleRadio. A line goes out with a
 * newline, first as a write without response and, if that fails, once more with response. Incoming
 * notification bytes are split into clean text lines.
 */
#include "ble/ble_link.hpp"

#include <gtest/gtest.h>

#include "support/fake_ble_client.hpp"

namespace tallyglow::ble {
namespace {
using testing::FakeBleConnection;
using testing::FakeBleRadio;
using testing::FakeBleWrite;

// Only writes that succeed are recorded, and the bool is true for a write with response. If both
// kinds fail, BleError is thrown and nothing is recorded.
TEST(BleWriteLine, OneWriteWithoutResponseThenOnceWithResponse) {
  struct Case {
    int failing_without;
    int failing_with;
    bool throws;
    std::vector<FakeBleWrite> writes;
  };
  const Case cases[] = {
      {0, 0, false, {{"IDLE\n", false}}},
      {1, 0, false, {{"IDLE\n", true}}},
      {1, 1, true, {}},
  };
  for (const auto& c : cases) {
    auto radio = std::make_shared<FakeBleRadio>();
    radio->failing_writes_without_response = c.failing_without;
    radio->failing_writes_with_response = c.failing_with;
    FakeBleConnection connection(radio);
    if (c.throws) {
      EXPECT_THROW(ble_write_line(connection, "IDLE"), BleError);
    } else {
      ble_write_line(connection, "IDLE");
    }
    EXPECT_EQ(radio->writes, c.writes);
  }
}

// Lines end at CR LF, CR or LF, and blank lines are dropped. Invalid UTF-8 bytes are removed, and
// a character cut off at the end is dropped.
TEST(NotificationLines, SplitsAtLineEndsAndDropsInvalidBytes) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"boot ok\r\nready\n", {"boot ok", "ready"}},
      {"a\rb\n\n  \r\nc", {"a", "b", "c"}},
      {"ok\xff\xfe!\xed\xa0\x80\n", {"ok!"}},
      {"\xe4\xb8\xad\xe6\x96", {"\xe4\xb8\xad"}},  // a character cut off at the end
      {"", {}},
  };
  for (const auto& [bytes, lines] : cases) EXPECT_EQ(notification_lines(bytes), lines) << bytes;
}

}  // namespace
}  // namespace tallyglow::ble
