#pragma once
// The light service process: its option, its own log, the start-up checks that make it a single
// instance, the HTTP thread, the transport loop on the main thread, and a clean stop on
// POST /shutdown, SIGINT or SIGTERM. Every path returns 0; a losing second instance leaves
// quietly.
#include <string>
#include <vector>

namespace tallyglow::service {

class SharedState;

inline constexpr const char* SERVICE_USAGE = "usage: TallyGlow-Zidez service [-h] [--background]";

// The service mode's entry; `args` are the arguments after the mode word.
int service_main(const std::vector<std::string>& args);

// Runs the worker of the current transport mode until a stop is requested.
void transport_worker(SharedState& state);

// True exactly when something answers 200 on the service's health endpoint within 0.5 s.
bool existing_service_is_running();

}  // namespace tallyglow::service
