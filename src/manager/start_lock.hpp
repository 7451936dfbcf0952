#pragma once
// The start lock serialises every starter of the light service (dozens of hooks may fire at once
// while it is down), and the health probe decides whether the service runs at all.
#include <optional>

#include "common/json.hpp"

namespace tallyglow::manager {

// True when this caller may start the service: it created the lock file (a lock older than 90 s
// is taken over). False when another starter holds it.
bool acquire_start_lock();
// Deletes the lock file; never fails.
void release_start_lock();

// How long the health probe waits for an answer.
inline constexpr double HEALTH_TIMEOUT_SECONDS = 2.0;

// The service's GET /health reply, or nullopt when it does not answer within the time-out.
std::optional<common::Json> service_health(double timeout_seconds = HEALTH_TIMEOUT_SECONDS);
bool service_is_running(double timeout_seconds = HEALTH_TIMEOUT_SECONDS);

}  // namespace tallyglow::manager
