#pragma once
// A temporary home with the light simulator plugged in and the real light service running
// against it, connected and ready: what the benchmarks and process-level tests start from.
// Needs the fixed port free, so it runs inside a private network namespace.
#include <memory>

#include "common/env.hpp"
#include "support/child_process.hpp"
#include "support/light_simulator.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::testing {

class ServiceRig {
 public:
  // Starts the service; `connected()` tells whether the light got its first four lines in time.
  ServiceRig();

  // The environment the service runs with: the temporary home and the simulator's port list.
  common::Env env() const;
  bool connected() const { return connected_; }
  TempHome& home() { return home_; }
  LightSimulator& light() { return light_; }
  ChildProcess& service() { return *service_; }

 private:
  TempHome home_;
  LightSimulator light_;
  std::unique_ptr<ChildProcess> service_;
  bool connected_ = false;
};

}  // namespace tallyglow::testing
