/*
 * Starts and drives the Python BlueZ mock for BLE helper tests. dbusmock_python searches
 * mock_search_path once per process for dbus-daemon and a python3 that can import dbusmock.
 * BluezMock runs the mock script as a piped process and reads its first JSON line to learn the
 * private bus address. command then writes one JSON request and takes the next line as its answer.
 * Failures during commands are recorded with ADD_FAILURE and an empty object is returned, so the
 * test continues.
 */
#include "support/bluez_mock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "common/text.hpp"
#include "support/process.hpp"

namespace tallyglow::testing {
namespace {

// Bounds both the startup line and each command answer.
constexpr auto ANSWER_TIMEOUT = std::chrono::seconds(30);

// Directories are scanned in search-path order; the first executable candidate that also passes
// `usable` wins.
std::optional<std::string> find_program(const std::string& name,
                                        const std::function<bool(const std::string&)>& usable) {
  for (const std::string& dir : common::split(mock_search_path(), ':')) {
    // Skipped because an empty entry would turn the candidate into "/name" at the filesystem root.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0 && usable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string mock_search_path() {
  std::string path = common::env_get(common::current_env(), "PATH");
  // With a null buffer, confstr returns the size needed including the terminating NUL, or 0 when
  // there is no value.
  const size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size > 0) {
    std::string system(size, '\0');
    ::confstr(_CS_PATH, system.data(), size);
    // Drops the NUL that confstr counted.
    system.resize(size - 1);
    // The system directories go after PATH, so the caller's PATH keeps precedence.
    path += (path.empty() ? "" : ":") + system;
  }
  return path;
}

std::optional<std::string> dbusmock_python() {
  // As a function-local static, the search and the import probes run only on the first call.
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    if (!find_program("dbus-daemon", [](const std::string&) { return true; })) {
      return std::nullopt;
    }
    // Each python3 candidate is accepted only if importing dbusmock actually succeeds within 20
    // seconds.
    return find_program("python3", [](const std::string& python) {
      common::Env env = common::current_env();
      return run_process({python, "-c", "import dbusmock"}, env, std::chrono::seconds(20))
                 .exit_code == 0;
    });
  }();
  return found;
}

BluezMock::BluezMock(const std::string& python, const std::filesystem::path& dir) {
  common::Env env = common::current_env();
  // The mock gets the widened path so it can also find dbus-daemon.
  env["PATH"] = mock_search_path();
  env["TMPDIR"] = dir.string();
  process_ = std::make_unique<PipedProcess>(std::vector<std::string>{python, TALLYGLOW_BLUEZ_MOCK},
                                            env, dir / "bluez_mock.err");
  // Any first line is taken. It must be JSON with a "bus" key, otherwise the constructor throws
  // with that line in the message.
  const auto first =
      process_->wait_for_line([](const std::string&) { return true; }, ANSWER_TIMEOUT);
  const auto line = first ? common::parse_json(process_->lines()[*first]) : std::nullopt;
  if (!line || !line->contains("bus")) {
    throw std::runtime_error("the BlueZ mock did not start: " +
                             (first ? process_->lines()[*first] : std::string("no answer")));
  }
  bus_ = (*line)["bus"].get<std::string>();
}

common::Json BluezMock::command(common::Json request) {
  // The line count is recorded before writing so the wait only considers lines that arrive after
  // this request.
  const size_t from = process_->lines().size();
  if (!process_->write_line(common::to_line_json(request))) {
    ADD_FAILURE() << "the BlueZ mock is gone";
    return common::Json::object();
  }
  const auto at =
      process_->wait_for_line([](const std::string&) { return true; }, ANSWER_TIMEOUT, from);
  if (!at) {
    ADD_FAILURE() << "the BlueZ mock did not answer " << common::to_line_json(request);
    return common::Json::object();
  }
  const std::string text = process_->lines()[*at];
  const auto answer = common::parse_json(text);
  // A missing or false "ok" counts as a refusal.
  if (!answer || !answer->value("ok", false)) {
    ADD_FAILURE() << "the BlueZ mock refused " << common::to_line_json(request) << ": " << text;
    return common::Json::object();
  }
  return *answer;
}

}  // namespace tallyglow::testing
