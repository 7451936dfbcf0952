#pragma once
// A long-running child process for process-level tests (the light service, a port squatter): it
// is started with an exact environment, its output goes to files, and it is killed when the
// object goes away.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/env.hpp"

namespace tallyglow::testing {

class ChildProcess {
 public:
  // Starts `argv` with `env`; standard output and error go to `output_prefix`.out/.err.
  ChildProcess(const std::vector<std::string>& argv, const common::Env& env,
               const std::filesystem::path& output_prefix);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // The exit status (128 + signal when killed), or nullopt when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path prefix_;
};

// Polls `condition` every 10 ms until it holds or `timeout` passes; returns its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tallyglow::testing
