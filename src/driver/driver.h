// Starting the vexil network driver for this process. One driver object exists per
// process (Init creates it, once); its `start` starts the driver's Windows service the
// first time it is asked and never again, whatever the outcome. Nothing here stops the
// service. Init, Get and start are safe from any thread.
//
// The flow-table gauges that the driver's statistics would feed are not registered:
// this system has no flow monitoring and nothing would read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/errors.h"

namespace trelvik::driver {

class Driver {
 public:
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Counts the request; the first one starts the service (startDriverService with
  // kDriverServiceName) and returns its result, later ones succeed without touching the
  // service. A failed start is not retried.
  Result<void> start();

  // How many times start was called.
  uint32_t InUse() const { return inuse_.load(); }

 private:
  std::atomic<uint32_t> inuse_{0};
};

// Creates the process's driver object on the first call; later calls do nothing. Never
// fails.
Result<void> Init();
// The process's driver object; null before Init.
Driver* Get();

// Makes sure the service `name` runs: nothing when it is running; a disabled service is
// switched to demand start first; then it is started.
Result<void> startDriverService(std::string_view name);
// Whether the service `name` is running.
Result<bool> isDriverRunning(std::string_view name);
// Switches the service `name` to demand start. "Unable to update config: <err>" when the
// manager refuses the change.
Result<void> enableDriverService(std::string_view name);

}  // namespace trelvik::driver
