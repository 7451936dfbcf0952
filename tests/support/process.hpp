#pragma once
// Runs the built executable (or any program) as a child with a given environment and captures
// what it prints.
#include <chrono>
#include <string>
#include <vector>

#include "common/env.hpp"

namespace tallyglow::testing {

// argv and environment in the NULL-terminated form that posix_spawn takes; the object owns the
// strings the pointers refer to.
class SpawnArgs {
 public:
  SpawnArgs(const std::vector<std::string>& argv, const common::Env& env);
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program path) to completion with exactly `env`.
ProcessResult run_process(const std::vector<std::string>& argv, const common::Env& env,
                          std::chrono::seconds timeout = std::chrono::seconds(60));

// Runs the TallyGlow-Zidez executable with `args`.
ProcessResult run_app(const std::vector<std::string>& args, const common::Env& env);

// The path of the built executable.
std::string app_path();

}  // namespace tallyglow::testing
