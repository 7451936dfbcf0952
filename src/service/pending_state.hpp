#pragma once
// A state that a hook could not deliver because the light service was down.
//
// The hook sender records it in one small file in the run directory (the latest wins) and
// returns at once; the service, once its endpoint answers, applies a fresh record as if the hook
// had posted it then, so the first prompt of the day does not leave the light on IDLE.
#include <filesystem>
#include <optional>
#include <string>

namespace tallyglow::service {

class TallyGlowHandler;

// A record older than this is stale: the AI tool has moved on since.
inline constexpr double PENDING_STATE_MAX_AGE_SECONDS = 10.0;
inline constexpr const char* PENDING_STATE_FILE_NAME = "pending_state.json";

struct PendingState {
  std::string state;
  std::string source;
  double recorded_at = 0;  // seconds since the epoch
};

// Writes the record atomically to `path`, replacing any earlier one. Never throws: a hook must
// not fail over it (false when it could not be written).
bool record_pending_state(const std::filesystem::path& path, const PendingState& record) noexcept;

// Reads the record at `path`; nullopt when there is none, and std::runtime_error when the file is
// there but not a record.
std::optional<PendingState> read_pending_state(const std::filesystem::path& path);

// Applies a fresh record at `path` through `handler` exactly as a POST /status from its source,
// then removes the file. A stale or unreadable record is removed and logged, never applied.
// `now` is seconds since the epoch.
void apply_pending_state(const std::filesystem::path& path, TallyGlowHandler& handler, double now);

}  // namespace tallyglow::service
