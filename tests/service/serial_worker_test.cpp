#include "service/serial_worker.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tallyglow::service {
namespace {

// A light that takes `room` more bytes and then stops reading: a write that does not fit hands
// over what fits and times out.
class StallingLink final : public platform::SerialLink {
 public:
  std::string received;  // every byte that reached the light
  std::size_t room = std::numeric_limits<std::size_t>::max();
  int discarded = 0;

  std::size_t bytes_waiting() override { return 0; }
  std::string read(std::size_t) override { return {}; }
  void write(std::string_view data) override {
    const std::size_t taken = std::min(room, data.size());
    received += data.substr(0, taken);
    room -= taken;
    if (taken < data.size()) throw platform::SerialWriteTimeout();
  }
  void drain() override {}
  void discard_output() override { ++discarded; }
  void wait_for_input(double, const platform::WakeSignal&) override {}
  void set_dtr(bool) override {}
  void set_rts(bool) override {}
  void close() override {}
};

TEST(DeviceLineWriter, LineAfterATimedOutWriteStartsOnANewLine) {
  StallingLink link;
  DeviceLineWriter writer(link);
  link.room = 5;
  EXPECT_FALSE(writer.write("SOUND:ALARM:loop"));
  EXPECT_EQ(link.discarded, 1);

  link.room = std::numeric_limits<std::size_t>::max();
  EXPECT_TRUE(writer.write("THINKING"));
  EXPECT_TRUE(writer.write("SOUND:UP:once"));
  // The light drops the fragment "SOUND" as a line of its own; both later lines arrive whole.
  EXPECT_EQ(link.received, "SOUND\nTHINKING\nSOUND:UP:once\n");
}

TEST(DeviceOutput, IllFormedUtf8IsDropped) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"ok\xed\xa0\x80!", {"ok!"}},                    // a surrogate
      {"\xe0\x80\x80x\xc0\xaf", {"x"}},                // overlong forms
      {"\xf5\x80\x80\x80y\xf7\xbf\xbf\xbfz", {"yz"}},  // beyond U+10FFFF
      {"\xf4\x90\x80\x80w\x80", {"w"}},                // past the last code point, a stray byte
      {"boot ok\r\nready\n\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xf0\x9f\x98",
       {"boot ok", "ready", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"}},  // a cut-off character
  };
  for (const auto& [bytes, lines] : cases) EXPECT_EQ(split_device_lines(bytes), lines) << bytes;
}

}  // namespace
}  // namespace tallyglow::service
