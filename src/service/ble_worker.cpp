#include "service/ble_worker.hpp"

#include <stdexcept>

#include "service/ble_helper_transport.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"

namespace tallyglow::service {
namespace {

// The in-process connection loop. This build carries no BLE client, so it fails the way a
// machine without a usable Bluetooth stack does.
void ble_connection_loop(SharedState& state) {
  const std::string error = "no BLE client is available in this build";
  state.mark_ble_supported(false, "蓝牙运行库不可用：" + error);
  throw std::runtime_error(error);
}

}  // namespace

void ble_worker(SharedState& state, double retry_seconds) {
  if (ble_helper_command().empty()) {
    state.mark_ble_supported(false, "蓝牙后台组件缺失。请重新安装或更新 TallyGlow-Zidez。");
    log_error("BLE helper missing; attempting in-process fallback.");
  } else if (ble_helper_worker(state, {retry_seconds, HELPER_LOOP_SLEEP_SECONDS})) {
    return;
  } else {
    state.mark_ble_supported(false, "蓝牙后台组件异常，正在尝试备用连接方式…");
    log_warning("BLE helper unavailable, falling back to in-process BLE.");
  }
  try {
    ble_connection_loop(state);
  } catch (const std::exception& error) {
    const std::string message = std::string("蓝牙连接失败：") + error.what();
    state.mark_disconnected(message);
    state.mark_ble_supported(false, message);
    log_error(message);
    state.wait_for(retry_seconds, SharedState::WAKE_ON_CONTROL | SharedState::WAKE_ON_STOP);
  }
}

}  // namespace tallyglow::service
