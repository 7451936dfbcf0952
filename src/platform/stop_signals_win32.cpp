/*
 * Routes console control events to one process-wide callback. The constructor installs the handler
 * and the destructor removes it. A mutex guards the callback, because the handler runs on a thread
 * the system supplies.
 */
#include "platform/stop_signals.hpp"

#include <windows.h>

#include <csignal>
#include <mutex>

namespace tallyglow::platform {
namespace {
std::mutex g_mutex;
std::function<void(int)> g_callback;

// Ctrl+C maps to SIGINT and every other event to SIGTERM. Returning FALSE when no callback is set
// passes the event on to the next handler.
BOOL WINAPI on_console_event(DWORD event) {
  std::function<void(int)> callback;
  {
    // Copied under the lock and called outside it, so the destructor can clear the callback
    // without waiting on it.
    std::lock_guard lock(g_mutex);
    callback = g_callback;
  }
  if (!callback) return FALSE;
  callback(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}
}  // namespace

struct StopSignalWatcher::Impl {};

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> on_signal)
    : impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(g_mutex);
  g_callback = std::move(on_signal);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignalWatcher::~StopSignalWatcher() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard lock(g_mutex);
  g_callback = nullptr;
}

}  // namespace tallyglow::platform
