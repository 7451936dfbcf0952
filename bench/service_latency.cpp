// Hook-to-light latency of the light service and its idle cost.
//
// Starts the real executable in service mode against the light simulator, posts a few hundred
// alternating states and measures the time from sending POST /status to the state line arriving
// at the simulator; then measures the service's CPU time and resident memory while idle.
// Run inside a private network namespace so the fixed port is free:
//   tests/e2e/in-netns build/test/bench/service_latency [count] [idle-seconds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "bench_stats.hpp"
#include "common/http_client.hpp"
#include "support/process.hpp"
#include "support/service_rig.hpp"

using namespace tallyglow;
using bench::percentile;
using namespace std::chrono_literals;

namespace {

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string resident_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 300;
  const int idle_seconds = argc > 2 ? std::stoi(argv[2]) : 30;
  testing::ServiceRig rig;
  testing::LightSimulator& light = rig.light();
  if (!rig.connected()) {
    std::cerr << "the service did not connect to the simulator\n";
    return 1;
  }

  std::vector<double> latencies_ms;
  const char* states[] = {"BUSY", "IDLE"};
  for (int i = 0; i < count; ++i) {
    const std::string state = states[i % 2];
    const size_t before = light.lines().size();
    const auto sent = std::chrono::steady_clock::now();
    common::request_json("http://127.0.0.1:18792/status",
                         common::Json{{"state", state}, {"source", "codex"}}, "POST");
    if (!light.wait_for_lines(before + 1, 10s)) {
      std::cerr << "state line did not arrive\n";
      return 1;
    }
    const auto lines = light.lines();
    const auto arrived = std::find_if(lines.begin() + static_cast<long>(before), lines.end(),
                                      [&](const auto& line) { return line.text == state; });
    if (arrived == lines.end()) continue;
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(arrived->at - sent).count());
    light.wait_for_lines(before + 2, 10s);  // the state's sound command follows in the same pass
  }
  std::printf(
      "POST /status -> state line at the light, %zu states: median %.2f ms, p95 %.2f ms, max %.2f "
      "ms\n",
      latencies_ms.size(), percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.95),
      *std::max_element(latencies_ms.begin(), latencies_ms.end()));

  std::this_thread::sleep_for(2s);
  const double cpu_before = cpu_seconds(rig.service().pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu_used = cpu_seconds(rig.service().pid()) - cpu_before;
  std::printf("idle for %d s while connected: CPU %.2f s (%.2f%%), resident memory%s\n",
              idle_seconds, cpu_used, 100.0 * cpu_used / idle_seconds,
              resident_memory(rig.service().pid()).c_str());
  return 0;
}
