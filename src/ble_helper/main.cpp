// TallyGlow-Zidez-BLE-Helper: the light service starts it in Bluetooth LE mode and talks to it over
// standard input and output (see helper_session.hpp). Ends with status 0 when standard input
// closes, on the "stop" action, or on SIGTERM, SIGINT or SIGHUP; 2 on a wrong command line.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "ble_helper/helper_session.hpp"
#include "common/text.hpp"

namespace {

using tallyglow::ble_helper::HelperSession;

// The service's lines are short; a longer one is dropped whole rather than held in memory.
constexpr size_t MAX_ACTION_LINE = 64 * 1024;
// Leaving the link (unsubscribe, disconnect) is given this long after a stop; then the process
// ends regardless, so a hung bus never keeps it alive.
constexpr auto STOP_GRACE = std::chrono::seconds(3);

void read_actions(HelperSession& session) {
  std::string line;
  bool too_long = false;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c != '\n') {
        if (line.size() < MAX_ACTION_LINE) {
          line += c;
        } else {
          too_long = true;
        }
        continue;
      }
      if (too_long) {
        session.log("warning", "BLE helper ignored an input line longer than 64 KiB.");
      } else if (!tallyglow::common::trim(line).empty()) {
        session.handle_action_line(line);
      }
      line.clear();
      too_long = false;
    }
  }
  session.request_stop();
}

double scan_cap_from_env() {
  const char* text = std::getenv("TALLYGLOW_BLE_SCAN_SECONDS");
  if (!text || !*text) return 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return (end && *end == '\0' && value > 0 && value < 3600) ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << tallyglow::ble_helper::helper_usage();
    return 0;
  }
  std::string error;
  const auto options = tallyglow::ble_helper::parse_helper_args(args, error);
  if (!options) {
    std::cerr << "TallyGlow-Zidez-BLE-Helper: " << error << "\n"
              << tallyglow::ble_helper::helper_usage();
    return 2;
  }

  // Signals are taken by one thread of their own (every thread inherits the blocked set).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tallyglow::ble_helper::EventWriter events(STDOUT_FILENO);
  tallyglow::ble_helper::BluezOptions bluez;
  bluez.max_scan_seconds = scan_cap_from_env();
  HelperSession session(*options, bluez, events);

  std::thread([&session, stop_signals] {
    int number = 0;
    if (sigwait(&stop_signals, &number) == 0) session.request_stop();
  }).detach();
  std::thread([&session] { read_actions(session); }).detach();
  std::thread([&session] {
    session.wait_for_stop();
    std::this_thread::sleep_for(STOP_GRACE);
    ::_exit(0);
  }).detach();

  const int status = session.run();
  // The reader threads may still sit in read() or sigwait(); end without unwinding them.
  ::_exit(status);
}
