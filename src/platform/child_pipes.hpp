#pragma once
// A child process driven over its standard streams: started without a shell (and without a
// console window on Windows), with its standard input, output and error connected to pipes and
// nothing else inherited. The starter writes lines to its input, reads its output and error on
// threads of its own, polls whether it has ended and ends it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.hpp"

namespace tallyglow::platform {

enum class ChildStream { Out, Err };

class PipedChild {
 public:
  struct Impl;
  explicit PipedChild(std::unique_ptr<Impl> impl);
  // Ends a child still running (as `terminate`) and closes the pipes. Threads still reading must
  // have been stopped (`cancel_reads`) and joined first.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  long long pid() const;
  // The exit status once the child has ended (128 + signal number when a signal ended it),
  // nullopt while it runs. Never blocks (beyond a `terminate` in progress). Any thread.
  std::optional<int> poll();

  // Writes `data` to the child's standard input, waiting at most `timeout_seconds` for room in
  // the pipe. Returns how many bytes went in; fewer than `data.size()` when the child closed its
  // input, ended, or did not read in time, with the reason in `error`. A child that went away
  // never raises SIGPIPE here. One writer at a time.
  size_t write_input(std::string_view data, double timeout_seconds, std::string& error);

  // Blocks until `stream` has bytes, reaches its end or reads are cancelled; returns the bytes,
  // or nullopt at the end or after `cancel_reads`. One reader per stream.
  std::optional<std::string> read(ChildStream stream);
  // Makes every current and later `read` return nullopt. Any thread.
  void cancel_reads();

  // Ends the child: asks it to end, forces it once `grace_seconds` have passed, and reaps it.
  // Errors are ignored. Any thread.
  void terminate(double grace_seconds);

 private:
  std::optional<int> poll_locked();
  std::unique_ptr<Impl> impl_;
};

// Starts `args` (the first part is the program path) in `cwd`. Throws SpawnError with the
// system's reason.
std::unique_ptr<PipedChild> start_piped_child(const std::vector<std::string>& args,
                                              const std::filesystem::path& cwd);

}  // namespace tallyglow::platform
