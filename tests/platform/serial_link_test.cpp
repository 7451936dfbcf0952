/*
 * Exercises the serial link against a simulated light that exposes a device under a temporary
 * home. Each test opens a link through the fixture's open(), writes or reads, and checks what the
 * simulator recorded or printed. `home` is declared before `light` because members are built in
 * declaration order and `light` is constructed from `home.root()`. The tests cover ordered writes,
 * reads with a time-out, write time-outs while the light stalls, failures after an unplug, a
 * reopen after a replug, and the error numbers that open failures carry.
 */
#include "platform/serial_link.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include "support/light_simulator.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::platform {
namespace {

using namespace std::chrono_literals;
using testing::LightSimulator;

// Safety net for waits that normally end at once.
constexpr auto WAIT = 10s;

class SerialLinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<SerialLink> open() { return open_serial_link(light.device().string(), settings); }

  testing::TempHome home;
  LightSimulator light{home.root()};
  SerialSettings settings{115200, 0.2, 0.3};
};

// The error number of the SerialError that `operation` throws (-1 when it throws none).
int serial_error_number(const std::function<void()>& operation) {
  // Only SerialError is caught, so any other exception escapes to the test. A normal return gives
  // -1, which never equals a real errno.
  try {
    operation();
  } catch (const SerialError& error) {
    return error.error_number();
  }
  return -1;
}

TEST_F(SerialLinkTest, LinesArriveAtTheLightInOrder) {
  auto link = open();
  link->set_dtr(true);  // a pseudo-terminal has no modem lines: accepted without effect
  link->set_rts(false);
  const std::vector<std::string> sent{"BRIGHTNESS:80", "BUZZER_VOLUME:60", "BUZZER:ON", "IDLE"};
  for (const auto& line : sent) {
    link->write(line + "\n");
    link->drain();
  }
  ASSERT_TRUE(light.wait_for_lines(sent.size(), WAIT));
  EXPECT_EQ(light.texts(), sent);
}

TEST_F(SerialLinkTest, ReadsWhatTheLightPrints) {
  auto link = open();
  EXPECT_EQ(link->bytes_waiting(), 0u);
  EXPECT_EQ(link->read(64), "");  // nothing came within the read time-out

  const std::string printed = "boot ok\r\nready\r\n";
  light.send(printed);
  std::string received = link->read(1);  // waits for the first byte
  ASSERT_EQ(received.size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  // Reads in chunks sized by bytes_waiting, and falls back to a one-byte read that waits when
  // nothing is buffered yet, so the loop does not spin. For example, with 5 of 16 bytes buffered
  // it reads 5, then the rest. The deadline bounds the loop if bytes never arrive.
  while (received.size() < printed.size() && std::chrono::steady_clock::now() < deadline) {
    const std::size_t waiting = link->bytes_waiting();
    received += link->read(waiting > 0 ? waiting : 1);
  }
  EXPECT_EQ(received, printed);
  EXPECT_EQ(link->bytes_waiting(), 0u);
}

TEST_F(SerialLinkTest, StalledLightMakesWritesTimeOutUntilItResumes) {
  auto link = open();
  light.stall();
  EXPECT_THROW(
      {
        link->write("THINKING\n");
        link->drain();
      },
      SerialWriteTimeout);
  link->discard_output();  // nothing of the timed-out line arrives late

  light.resume();
  link->write("SUCCESS\n");
  link->drain();
  EXPECT_TRUE(light.wait_for_line("SUCCESS", WAIT));
  // texts holding only SUCCESS shows the stalled THINKING line was dropped rather than delivered
  // after the resume.
  EXPECT_EQ(light.texts(), std::vector<std::string>{"SUCCESS"});
}

TEST_F(SerialLinkTest, UnpluggedLightFailsEveryOperationAndReplugServesANewLink) {
  auto link = open();
  light.unplug();
  EXPECT_FALSE(std::filesystem::exists(light.device()));
  const std::vector<std::pair<const char*, std::function<void()>>> operations{
      {"bytes_waiting", [&] { link->bytes_waiting(); }},
      {"read", [&] { link->read(16); }},
      {"write", [&] { link->write("IDLE\n"); }},
      {"drain", [&] { link->drain(); }},
  };
  // A time-out is recorded as a failure of its own, so a lost device must surface as some other
  // SerialError. Returning normally also fails the case.
  for (const auto& [name, operation] : operations) {
    try {
      operation();
      ADD_FAILURE() << name << " did not fail";
    } catch (const SerialWriteTimeout&) {
      ADD_FAILURE() << name << " timed out instead of reporting the lost device";
    } catch (const SerialError&) {
    }
  }
  link->close();
  link->close();  // idempotent
  // With the device path gone, opening again must fail with SerialError.
  EXPECT_THROW(open(), SerialError);

  light.replug();
  // Reassigning destroys the closed link and serves the replugged device through a new one.
  link = open();
  link->write("IDLE\n");
  link->drain();
  EXPECT_TRUE(light.wait_for_line("IDLE", WAIT));
}

TEST_F(SerialLinkTest, OpenFailuresCarryTheErrorNumber) {
  // `holder` keeps the port open, so a second open of the same device meets EBUSY.
  auto holder = open();
  const std::vector<std::pair<std::string, int>> cases{
      {(home.root() / "ttyACM-missing").string(), ENOENT},
      {light.device().string(), EBUSY},  // the port is held by `holder`
  };
  for (const auto& [device, expected] : cases) {
    // Each device goes through a fresh open_serial_link, and the streamed path identifies which
    // case failed.
    EXPECT_EQ(serial_error_number([&] { open_serial_link(device, settings); }), expected) << device;
  }

  holder->close();  // releases the port for the next program
  auto link = open();
  link->write("IDLE\n");
  EXPECT_TRUE(light.wait_for_line("IDLE", WAIT));
}

}  // namespace
}  // namespace tallyglow::platform
