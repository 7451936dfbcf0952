// What a hook costs the AI tool, and how soon the light follows it.
//
// With the light service and the light simulator running, starts `TallyGlow-Zidez send STATE
// --source codex` repeatedly and measures (a) the time from starting the sender to the state line
// arriving at the simulator and (b) the sender's wall time, beside the wall time of starting a
// trivial process (/bin/true) measured in the same run.
// Run inside a private network namespace so the fixed port is free:
//   tests/e2e/in-netns build/test/bench/send_latency [count]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "bench_stats.hpp"
#include "support/process.hpp"
#include "support/service_rig.hpp"

using namespace tallyglow;
using bench::percentile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs argv to completion with stdout to /dev/null; returns the wall time in milliseconds.
double timed_run(const std::vector<std::string>& argv, const common::Env& env,
                 Clock::time_point* started) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  testing::SpawnArgs spawn_args(argv, env);
  pid_t pid = 0;
  const auto begin = Clock::now();
  if (started != nullptr) *started = begin;
  posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, spawn_args.argv(), spawn_args.envp());
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(end - begin).count();
}

void report(const char* what, const std::vector<double>& values) {
  std::printf("%-44s median %7.2f ms  p95 %7.2f ms\n", what, percentile(values, 0.5),
              percentile(values, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 200;
  testing::ServiceRig rig;
  testing::LightSimulator& light = rig.light();
  const common::Env env = rig.env();
  if (!rig.connected()) {
    std::cerr << "the service did not connect to the simulator\n";
    return 1;
  }

  std::vector<double> to_light, send_wall, true_wall;
  const char* states[] = {"BUSY", "IDLE"};
  for (int i = 0; i < count; ++i) {
    const std::string state = states[i % 2];
    const size_t before = light.lines().size();
    Clock::time_point started;
    send_wall.push_back(
        timed_run({testing::app_path(), "send", state, "--source", "codex"}, env, &started));
    if (!light.wait_for_lines(before + 2, 10s)) {
      std::cerr << "state line did not arrive\n";
      return 1;
    }
    for (const auto& line : light.lines()) {
      if (line.at >= started && line.text == state) {
        to_light.push_back(std::chrono::duration<double, std::milli>(line.at - started).count());
        break;
      }
    }
    true_wall.push_back(timed_run({"/bin/true"}, env, nullptr));
  }
  std::printf("%d sends against a running service\n", count);
  report("send started -> state line at the light:", to_light);
  report("wall time of one send:", send_wall);
  report("wall time of /bin/true:", true_wall);
  std::printf("send / true (medians): %.1fx\n",
              percentile(send_wall, 0.5) / percentile(true_wall, 0.5));
  return 0;
}
