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

// The service's GET /health reply, or nullopt when it does not answer within 2 s.
std::optional<common::Json> service_health();
bool service_is_running();

}  // namespace tallyglow::manager
