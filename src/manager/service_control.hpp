#pragma once
// Starting and stopping the light service. The service counts as running exactly when its health
// endpoint answers; concurrent starters are serialised by the start lock.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "manager/start_lock.hpp"

namespace tallyglow::manager {

// The text of the last start failure in this process ("" after a successful start).
std::string last_start_error();

// Starts the service and waits up to 30 s for it to answer; true when it is healthy at the end.
// `config` is the install-time configuration record; without one the fixed install is ensured.
bool start_service_process(const std::optional<common::Json>& config = std::nullopt);
// Launches the service in the background and returns at once (the hook sender's path); true
// when the service is healthy or a start was launched.
// `probe_timeout_seconds` bounds each of its two health probes (a hook passes what is left of
// its own deadline).
bool trigger_service_start_process(const std::optional<common::Json>& config = std::nullopt,
                                   double probe_timeout_seconds = HEALTH_TIMEOUT_SECONDS);
// Asks the service to shut down, then kills it by its PID file; true when it no longer answers.
bool stop_service_process();

// The management commands: process exit statuses (0 success, 1 failure).
int start();
int stop();
int restart();

}  // namespace tallyglow::manager
