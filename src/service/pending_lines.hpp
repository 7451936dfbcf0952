#pragma once
// What every transport sends to the light, in the order of the device line protocol: brightness,
// buzzer volume, buzzer switch, state, raw command. Each item is pending only when the shared
// state says it should be sent; the transport marks it sent once its own write succeeded.
#include <functional>
#include <optional>
#include <string>

namespace tallyglow::service {

class SharedState;

enum class PendingKind { Brightness, BuzzerVolume, BuzzerEnabled, State, RawCommand };
inline constexpr int PENDING_KIND_COUNT = 5;

struct PendingLine {
  PendingKind kind;
  std::string line;                // the protocol line without its line end
  std::string value;               // the value as the serial log shows it
  std::function<void()> mark_sent;
};

// The item at `index` (0 to PENDING_KIND_COUNT - 1, protocol order) when it is pending.
std::optional<PendingLine> next_pending(SharedState& state, int index);

}  // namespace tallyglow::service
