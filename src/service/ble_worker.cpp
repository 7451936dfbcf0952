#include "service/ble_worker.hpp"

#include <stdexcept>

#include "service/ble_direct.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"

namespace tallyglow::service {

void ble_worker(SharedState& state, double retry_seconds) {
  // No helper program ships with this build.
  state.mark_ble_supported(false, "蓝牙后台组件缺失。请重新安装或更新 TallyGlow-Zidez。");
  log_error("BLE helper missing; attempting in-process fallback.");
  try {
    ble_connection_loop(state, retry_seconds);
  } catch (const std::exception& error) {
    const std::string message = std::string("蓝牙连接失败：") + error.what();
    state.mark_disconnected(message);
    state.mark_ble_supported(false, message);
    log_error(message);
    state.wait_for(retry_seconds, SharedState::WAKE_ON_CONTROL | SharedState::WAKE_ON_STOP);
  }
}

}  // namespace tallyglow::service
