#pragma once
// A temporary home directory for one test: the process's paths point into it while the object
// lives, and it is removed afterwards. Nothing a test does reaches the real home.
#include <filesystem>
#include <string>

#include "common/env.hpp"
#include "platform/paths.hpp"

namespace tallyglow::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The environment a child process of the test gets: HOME and the XDG directories inside root().
  common::Env env() const;
  const platform::Paths& paths() const { return paths_; }

 private:
  std::filesystem::path root_;
  platform::Paths paths_;
  platform::Paths previous_;
};

// Writes `content` to `path`, creating parent directories.
void write_text(const std::filesystem::path& path, const std::string& content);
// The whole content of `path` ("" when it cannot be read).
std::string read_text(const std::filesystem::path& path);
// A file under tests/data.
std::filesystem::path test_data(const std::string& relative);

}  // namespace tallyglow::testing
