// Service Control Manager helpers: open the manager and a service, ask whether a
// service runs or is disabled, and start one (waiting out a stop in progress). Manager
// and service handles are owned by the Manager and Service values and closed once, on
// every way out of the helper that opened them. The helpers keep no state and may be
// called from any thread; the poll timing of the state waits is process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "platform/win32.h"

namespace trelvik::winutil {

// An open handle to the local Service Control Manager. Move-only; closes on destruction.
class Manager {
 public:
  Manager() = default;
  explicit Manager(platform::HANDLE h) : handle_(h) {}
  Manager(Manager&& o) noexcept : handle_(std::exchange(o.handle_, 0)) {}
  Manager& operator=(Manager&& o) noexcept;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager() { (void)Close(); }

  platform::HANDLE Handle() const { return handle_; }
  bool Valid() const { return handle_ != 0; }
  // Closes the handle; a second call does nothing and succeeds.
  Result<void> Close();

 private:
  platform::HANDLE handle_ = 0;
};

// An open service: its name and handle. Move-only; closes on destruction.
class Service {
 public:
  Service() = default;
  Service(std::string name, platform::HANDLE h) : name_(std::move(name)), handle_(h) {}
  Service(Service&& o) noexcept : name_(std::move(o.name_)), handle_(std::exchange(o.handle_, 0)) {}
  Service& operator=(Service&& o) noexcept;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() { (void)Close(); }

  const std::string& Name() const { return name_; }
  platform::HANDLE Handle() const { return handle_; }
  bool Valid() const { return handle_ != 0; }
  // Closes the handle; a second call does nothing and succeeds.
  Result<void> Close();

 private:
  std::string name_;
  platform::HANDLE handle_ = 0;
};

// Opens the local manager (default database) with `access`; the platform error unchanged
// on failure.
Result<Manager> OpenSCManager(uint32_t access);
// Opens the service `name` with `access`; the platform error unchanged on failure.
Result<Service> OpenService(const Manager& m, std::string_view name, uint32_t access);

// Starts the service unless it is running or starting already; a service that is
// stopping is waited for first. Returns as soon as the manager accepts the start.
Result<void> StartService(std::string_view name, std::span<const std::string> args = {});
// Whether the service's current state is running.
Result<bool> IsServiceRunning(std::string_view name);
// Whether the service's start type is disabled.
Result<bool> IsServiceDisabled(std::string_view name);

// How the state waits poll: every PollInterval, for at most Limit when a start has to
// wait out a stop. Replaceable so that tests need not wait for real services' timing.
struct StateWaitTiming {
  Duration PollInterval = 300ms;
  Duration Limit = 30s;
};
StateWaitTiming GetStateWaitTiming();
// Installs `t` for the whole process and returns the previous timing.
StateWaitTiming SetStateWaitTiming(StateWaitTiming t);

// ---- Building blocks of the helpers above, declared here for their tests.

// A manager and one service opened through it; closed service first.
struct managerService {
  Manager manager;
  Service service;
};

// Opens the manager (connect access) and the service `name` with `access`.
// "could not open SCM for service <name>: <err>" or "could not open service <name>: <err>".
Result<managerService> openManagerService(std::string_view name, uint32_t access);
// Closes the service handle, then the manager handle, each only when open.
void closeManagerService(managerService& ms);

// Starts an opened service (needs query-status and start access).
Result<void> doStartService(Service& s, std::span<const std::string> args);

// The outcome of a state wait: the last state seen, and an error when the wait failed.
struct StateWaitResult {
  uint32_t State = 0;
  std::optional<Error> Err;
};

// When `state` is start or stop pending, waits until the service leaves it and returns
// the state reached; any other state is returned at once.
StateWaitResult waitForPendingStateChange(const ContextPtr& ctx, Service& s, uint32_t state);
// Polls the service's state until `match` holds or `ctx` ends; on the end of `ctx` the
// state is queried once more before the wait fails.
StateWaitResult waitForStateMatch(const ContextPtr& ctx, Service& s,
                                  const std::function<bool(uint32_t)>& match);

}  // namespace trelvik::winutil
