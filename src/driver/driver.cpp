/*
 * Brings the driver's Windows service up through a chain of free functions behind a request
 * counter. The first Driver::start leads to startDriverService, which asks first whether the
 * service runs and then whether it is disabled, and touches it only once both are answered. An
 * error at any step ends the chain and goes back to the caller. The process-wide object sits in an
 * atomic pointer that Init fills and Get reads.
 */
#include "driver/driver.h"

#include <memory>
#include <mutex>

#include "driver/handle.h"
#include "driver/support_log.h"
#include "platform/win32.h"
#include "winutil/service.h"

namespace trelvik::driver {
namespace {

std::once_flag initOnce;
// Created once, never destroyed: threads may still use it while the process exits.
std::atomic<Driver*> theDriver{nullptr};

}  // namespace

Result<void> Init() {
  // Concurrent callers wait in call_once until the store is done, so Get is non-null on a thread
  // once its own Init has returned.
  std::call_once(initOnce, [] { theDriver.store(new Driver()); });
  return {};
}

Driver* Get() { return theDriver.load(); }

Result<void> Driver::start() {
  // fetch_add returns the count before the increment, so the caller that sees 0 goes on; a failed
  // start does not lower the count.
  if (inuse_.fetch_add(1) != 0) return {};
  return startDriverService(kDriverServiceName);
}

Result<bool> isDriverRunning(std::string_view name) {
  supportlog::Debugf("Checking if {} is running", name);
  return winutil::IsServiceRunning(name);
}

Result<void> startDriverService(std::string_view name) {
  auto running = isDriverRunning(name);
  if (!running) return Fail(running.error());
  if (*running) {
    supportlog::Debugf("Service {} already running, nothing to do", name);
    return {};
  }
  supportlog::Debugf("Checking if {} is disabled", name);
  auto disabled = winutil::IsServiceDisabled(name);
  if (!disabled) return Fail(disabled.error());
  if (*disabled) {
    supportlog::Debugf("{} is disabled, enabling it", name);
    if (auto r = enableDriverService(name); !r) return r;
  }
  supportlog::Infof("Starting {}", name);
  return winutil::StartService(name);
}

Result<void> enableDriverService(std::string_view name) {
  auto m = winutil::OpenSCManager(platform::SC_MANAGER_CONNECT);
  if (!m) return Fail(m.error());
  auto s = winutil::OpenService(*m, name,
                                platform::SERVICE_QUERY_CONFIG | platform::SERVICE_CHANGE_CONFIG |
                                    platform::SERVICE_QUERY_STATUS);
  if (!s) return Fail(s.error());  // the manager closes on the way out
  // SERVICE_NO_CHANGE keeps the service type and the error control as they are; only the start
  // type is set.
  auto r =
      platform::ChangeServiceConfigW(s->Handle(), platform::SERVICE_NO_CHANGE,
                                     platform::SERVICE_DEMAND_START, platform::SERVICE_NO_CHANGE);
  // Service first, then the manager.
  (void)s->Close();
  (void)m->Close();
  if (!r) return Fail(errors::Wrapf(r.error(), "Unable to update config: {}", r.error()));
  return {};
}

}  // namespace trelvik::driver
