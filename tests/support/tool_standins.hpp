#pragma once
// Recording stand-ins for the system tools the program runs (systemctl, launchctl, xdg-open,
// schtasks, and claude for its version): put first on PATH, each appends "<tool> <args>" to a
// call list and answers as the test told it, so no test reaches the real autostart, desktop or
// AI tool.
#include <filesystem>
#include <string>
#include <vector>

namespace tallyglow::testing {

class ToolStandIns {
 public:
  explicit ToolStandIns(const std::filesystem::path& dir);

  // The stand-ins' directory, then the system's usual directories.
  std::string path_env() const;
  // How `tool` answers when its first argument that is not an option is `word` (systemctl
  // --user daemon-reload: "daemon-reload"; schtasks /Create: "/Create"; claude --version: "").
  // Without an answer a call prints nothing and gives 0.
  void answer(const std::string& tool, const std::string& word, int exit_code,
              const std::string& out = "", const std::string& err = "") const;
  // Every call so far, in order, and forgetting them.
  std::vector<std::string> calls() const;
  void clear_calls() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tallyglow::testing
