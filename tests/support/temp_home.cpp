#include "support/temp_home.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tallyglow::testing {
namespace fs = std::filesystem;

TempHome::TempHome() : previous_(platform::paths()) {
  std::string pattern = (fs::temp_directory_path() / "tallyglow-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root_ = pattern;
  fs::create_directories(root_ / "home");
  paths_ = platform::compute_paths("linux", env(), root_ / "home");
  platform::set_paths(paths_);
}

TempHome::~TempHome() {
  // A light service that a test started in the background (a hook's start, `start`) lives in its
  // own session: end it here, so no test leaves a service behind.
  try {
    const std::string text = read_text(paths_.pid_path);
    const long pid = text.empty() ? 0 : std::stol(text);
    if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  } catch (const std::exception&) {
  }
  platform::set_paths(previous_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

common::Env TempHome::env() const {
  common::Env env;
  env["HOME"] = (root_ / "home").string();
  env["XDG_CONFIG_HOME"] = (root_ / "xdg-config").string();
  env["XDG_STATE_HOME"] = (root_ / "xdg-state").string();
  env["XDG_DATA_HOME"] = (root_ / "xdg-data").string();
  env["XDG_RUNTIME_DIR"] = (root_ / "xdg-runtime").string();
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["LANG"] = "C.UTF-8";
  // The BLE helper a service starts in BLE mode must never reach the machine's real Bluetooth:
  // its system bus is a socket nobody listens on, unless a test puts a mocked BlueZ there.
  env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-system-bus").string();
  return env;
}

void write_text(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

fs::path test_data(const std::string& relative) {
  return fs::path(TALLYGLOW_TEST_DATA) / relative;
}

}  // namespace tallyglow::testing
