#pragma once
// The mocked BlueZ of bluez_mock.py on a private D-Bus bus of its own, for tests of the BLE
// helper: started per test, torn down with the object (the daemon and the mock die with it).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/env.hpp"
#include "common/json.hpp"
#include "support/piped_process.hpp"

namespace tallyglow::testing {

// A Python 3 that can import dbusmock when it and dbus-daemon can both be found on PATH or the
// system's default path; nullopt otherwise (the tests then skip).
std::optional<std::string> dbusmock_python();

// PATH with the system's default directories added, as the fixture and its daemon need it.
std::string mock_search_path();

class BluezMock {
 public:
  // Starts the fixture with `python`; its files live in `dir`.
  BluezMock(const std::string& python, const std::filesystem::path& dir);
  // The private bus, for the helper's DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& bus_address() const { return bus_; }
  // Sends one command and returns its answer; fails the test when the answer is not ok.
  common::Json command(common::Json request);

 private:
  std::unique_ptr<PipedProcess> process_;
  std::string bus_;
};

}  // namespace tallyglow::testing
