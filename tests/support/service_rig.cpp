/*
 * home_ is declared before light_, so the simulator's directory is created inside the temporary
 * root. The service starts with env(), which points it at the simulator's port list, and the rig
 * then waits on the simulator for the service's first lines.
 */
#include "support/service_rig.hpp"

#include "support/process.hpp"

namespace tallyglow::testing {

ServiceRig::ServiceRig() : light_(home_.root() / "light") {
  service_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{app_path(), "service", "--background"}, env(),
      home_.root() / "service");
  connected_ = light_.wait_for_lines(4, std::chrono::seconds(30));
}

common::Env ServiceRig::env() const {
  common::Env e = home_.env();
  e["TALLYGLOW_SERIAL_PORTS_FILE"] = light_.ports_file().string();
  return e;
}

}  // namespace tallyglow::testing
