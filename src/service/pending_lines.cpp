/*
 * Turns the shared state's send decisions into protocol lines, one kind per index, so a transport
 * can walk indices 0 to PENDING_KIND_COUNT - 1 in protocol order and write whatever is pending.
 * Each item captures the value it was built from, and its mark_sent reports exactly that value
 * back, not whatever the state holds when the write finishes.
 */
#include "service/pending_lines.hpp"

#include "service/shared_state.hpp"

namespace tallyglow::service {

std::optional<PendingLine> next_pending(SharedState& state, int index) {
  // The index alone picks the kind; an index outside 0 to 4, or a kind the state does not want
  // sent, gives nullopt.
  switch (index) {
    case 0:
      if (auto [send, value] = state.should_send_brightness(); send) {
        // mark_sent holds `state` by reference, so a PendingLine must not outlive the SharedState
        // it was built from.
        return PendingLine{PendingKind::Brightness, "BRIGHTNESS:" + std::to_string(value),
                           std::to_string(value),
                           [&state, value] { state.mark_sent_brightness(value); }};
      }
      break;
    case 1:
      if (auto [send, value] = state.should_send_buzzer_volume(); send) {
        return PendingLine{PendingKind::BuzzerVolume, "BUZZER_VOLUME:" + std::to_string(value),
                           std::to_string(value),
                           [&state, value] { state.mark_sent_buzzer_volume(value); }};
      }
      break;
    case 2:
      if (auto [send, value] = state.should_send_buzzer_enabled(); send) {
        return PendingLine{PendingKind::BuzzerEnabled, value ? "BUZZER:ON" : "BUZZER:OFF",
                           value ? "true" : "false",
                           [&state, value] { state.mark_sent_buzzer_enabled(value); }};
      }
      break;
    case 3:
      if (auto [send, value] = state.should_send_state(); send) {
        // The state line is the state text itself, with no prefix, and the log shows the same
        // text.
        return PendingLine{PendingKind::State, value, value,
                           [&state, value] { state.mark_sent_state(value); }};
      }
      break;
    case 4:
      if (auto [send, value] = state.should_send_raw_command(); send) {
        return PendingLine{PendingKind::RawCommand, value, value,
                           [&state, value] { state.mark_sent_raw_command(value); }};
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace tallyglow::service
