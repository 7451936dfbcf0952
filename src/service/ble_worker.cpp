#include "service/ble_worker.hpp"

#include <stdexcept>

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
  // No helper program ships with this build.
  state.mark_ble_supported(false, "蓝牙后台组件缺失。请重新安装或更新 TallyGlow-Zidez。");
  log_error("BLE helper missing; attempting in-process fallback.");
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
