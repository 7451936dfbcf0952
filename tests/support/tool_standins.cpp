/*
 * Writes shell scripts named after system tools into one directory, which path_env puts first on
 * PATH. Each script appends its command line to calls.log and takes its first argument that does
 * not start with "--", stripping one leading slash. It then replays the .out, .err and .exit files
 * that answer wrote for that tool and word; when none exist, it prints nothing and exits 0.
 */
#include "support/tool_standins.hpp"

#include <sstream>
#include <system_error>

#include "support/temp_home.hpp"

namespace tallyglow::testing {
namespace fs = std::filesystem;

ToolStandIns::ToolStandIns(const fs::path& dir) : dir_(dir) {
  for (const char* tool : {"systemctl", "launchctl", "xdg-open", "open", "schtasks", "claude"}) {
    const fs::path script = dir_ / tool;
    // Example: "systemctl --user start svc" is logged as that line, picks the word "start" and
    // reads systemctl.start.out, .err and .exit.
    write_text(script, std::string("#!/bin/sh\n") + "dir='" + dir_.string() + "'\n" +
                           "printf '%s\\n' \"" + tool + " $*\" >> \"$dir/calls.log\"\n" +
                           "word=\n"
                           "for arg in \"$@\"; do\n"
                           "  case \"$arg\" in --*) ;; *) word=$arg; break ;; esac\n"
                           "done\n"
                           "base=\"$dir/" +
                           tool +
                           ".${word#/}\"\n"
                           "[ -f \"$base.out\" ] && cat \"$base.out\"\n"
                           "[ -f \"$base.err\" ] && cat \"$base.err\" >&2\n"
                           "[ -f \"$base.exit\" ] && exit \"$(cat \"$base.exit\")\"\n"
                           "exit 0\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
}

std::string ToolStandIns::path_env() const {
  return dir_.string() + ":/usr/local/bin:/usr/bin:/bin";
}

void ToolStandIns::answer(const std::string& tool, const std::string& word, int exit_code,
                          const std::string& out, const std::string& err) const {
  // The slash is stripped here just as the script's ${word#/} does, so both use the same file
  // name, such as schtasks.Create.
  const std::string name = word.starts_with('/') ? word.substr(1) : word;  // schtasks /Create
  const std::string base = (dir_ / (tool + "." + name)).string();
  write_text(base + ".exit", std::to_string(exit_code) + "\n");
  write_text(base + ".out", out);
  write_text(base + ".err", err);
}

std::vector<std::string> ToolStandIns::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(read_text(dir_ / "calls.log"));
  // Each call is one log line, and the list is empty when no tool has run since clear_calls.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void ToolStandIns::clear_calls() const {
  std::error_code ec;
  fs::remove(dir_ / "calls.log", ec);
}

}  // namespace tallyglow::testing
