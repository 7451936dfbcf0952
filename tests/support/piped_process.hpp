#pragma once
// A child process the test talks to line by line: its standard input is a pipe the test writes,
// its standard output is collected line by line on a thread, its standard error goes to a file.
// The child is killed when the object goes away.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/env.hpp"

namespace tallyglow::testing {

class PipedProcess {
 public:
  PipedProcess(const std::vector<std::string>& argv, const common::Env& env,
               const std::filesystem::path& stderr_path);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes `line` and "\n"; false when the child no longer reads.
  bool write_line(const std::string& line);
  void close_stdin();
  void signal(int number) const;

  std::vector<std::string> lines() const;
  // The index of the first line at or after `from` that satisfies `match`, waiting up to
  // `timeout`; nullopt when none came (or the output ended first).
  std::optional<size_t> wait_for_line(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout, size_t from = 0);
  // The exit status (128 + signal when killed), or nullopt when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  void read_output();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  bool stopping_ = false;
  std::thread reader_;
};

}  // namespace tallyglow::testing
