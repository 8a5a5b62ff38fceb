/*
 * Starts and queries Windows services through the platform layer. Each public helper opens the
 * manager and then the service with just the access it needs, makes its call, closes both handles
 * and only then looks at the result, so failures release them too. StartService hands over to
 * doStartService, which may first wait in waitForPendingStateChange and its polling loop,
 * waitForStateMatch. Errors are wrapped on the way up with the service's name or state. The only
 * state shared between callers is the poll timing, guarded by a mutex.
 */
#include "winutil/service.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

namespace trelvik::winutil {
namespace {

std::mutex& timingMu() {
  static std::mutex mu;
  return mu;
}

// The caller must hold timingMu() while using the reference. Being local statics, both objects are
// created on first use, even if that happens during static initialization.
StateWaitTiming& timing() {
  static StateWaitTiming t;
  return t;
}

// The first argument that cannot be converted fails the whole list, so a service is not started
// with some of its arguments missing.
Result<std::vector<std::u16string>> wideArgs(std::span<const std::string> args) {
  std::vector<std::u16string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    auto w = platform::UTF16FromString(a);
    if (!w) return Fail(w.error());
    out.push_back(std::move(*w));
  }
  return out;
}

}  // namespace

Manager& Manager::operator=(Manager&& o) noexcept {
  // Without this check a self-move would close the handle and leave the object empty.
  if (this != &o) {
    (void)Close();
    handle_ = std::exchange(o.handle_, 0);
  }
  return *this;
}

Result<void> Manager::Close() {
  if (handle_ == 0) return {};
  // The handle is zeroed before the outcome is known, so a failed close is reported once and not
  // tried again, neither by a second call nor by the destructor.
  return platform::CloseServiceHandle(std::exchange(handle_, 0));
}

Service& Service::operator=(Service&& o) noexcept {
  if (this != &o) {
    (void)Close();
    name_ = std::move(o.name_);
    handle_ = std::exchange(o.handle_, 0);
  }
  return *this;
}

Result<void> Service::Close() {
  if (handle_ == 0) return {};
  return platform::CloseServiceHandle(std::exchange(handle_, 0));
}

Result<Manager> OpenSCManager(uint32_t access) {
  auto h = platform::OpenSCManagerW(access);
  if (!h) return Fail(h.error());
  return Manager(*h);
}

Result<Service> OpenService(const Manager& m, std::string_view name, uint32_t access) {
  auto wide = platform::UTF16FromString(name);
  if (!wide) return Fail(wide.error());
  auto h = platform::OpenServiceW(m.Handle(), *wide, access);
  if (!h) return Fail(h.error());
  return Service(std::string(name), *h);
}

StateWaitTiming GetStateWaitTiming() {
  std::lock_guard lock(timingMu());
  return timing();
}

StateWaitTiming SetStateWaitTiming(StateWaitTiming t) {
  std::lock_guard lock(timingMu());
  return std::exchange(timing(), t);
}

Result<managerService> openManagerService(std::string_view name, uint32_t access) {
  managerService ms;
  auto m = OpenSCManager(platform::SC_MANAGER_CONNECT);
  if (!m) {
    return Fail(errors::Wrapf(m.error(), "could not open SCM for service {}: {}", name, m.error()));
  }
  ms.manager = std::move(*m);
  auto s = OpenService(ms.manager, name, access);
  if (!s) {
    closeManagerService(ms);
    return Fail(errors::Wrapf(s.error(), "could not open service {}: {}", name, s.error()));
  }
  ms.service = std::move(*s);
  return ms;
}

void closeManagerService(managerService& ms) {
  // Close failures leave nothing to undo; the handles are gone either way.
  if (ms.service.Valid()) (void)ms.service.Close();
  if (ms.manager.Valid()) (void)ms.manager.Close();
}

Result<bool> IsServiceRunning(std::string_view name) {
  auto ms = openManagerService(name, platform::SERVICE_QUERY_STATUS);
  if (!ms) return Fail(ms.error());
  auto st = platform::QueryServiceStatus(ms->service.Handle());
  closeManagerService(*ms);
  if (!st) {
    return Fail(
        errors::Wrapf(st.error(), "could not retrieve status for {}: {}", name, st.error()));
  }
  return st->dwCurrentState == platform::SERVICE_RUNNING;
}

Result<bool> IsServiceDisabled(std::string_view name) {
  auto ms = openManagerService(name, platform::SERVICE_QUERY_CONFIG);
  if (!ms) return Fail(ms.error());
  auto cfg = platform::QueryServiceConfigW(ms->service.Handle());
  closeManagerService(*ms);
  if (!cfg) {
    return Fail(
        errors::Wrapf(cfg.error(), "could not retrieve config for {}: {}", name, cfg.error()));
  }
  return cfg->dwStartType == platform::SERVICE_DISABLED;
}

Result<void> StartService(std::string_view name, std::span<const std::string> args) {
  auto ms = openManagerService(name, platform::SERVICE_QUERY_STATUS | platform::SERVICE_START);
  if (!ms) return Fail(ms.error());
  auto r = doStartService(ms->service, args);
  closeManagerService(*ms);
  return r;
}

Result<void> doStartService(Service& s, std::span<const std::string> args) {
  auto st = platform::QueryServiceStatus(s.Handle());
  if (!st) {
    return Fail(errors::Wrapf(st.error(), "could not query service `{}` to start it. {}", s.Name(),
                              st.error()));
  }
  uint32_t state = st->dwCurrentState;
  // Already running or starting counts as success, and `args` are then not delivered. Any state
  // other than these two and stop pending goes straight to the start call.
  if (state == platform::SERVICE_START_PENDING || state == platform::SERVICE_RUNNING) return {};
  if (state == platform::SERVICE_STOP_PENDING) {
    auto [ctx, cancel] = WithTimeout(Background(), GetStateWaitTiming().Limit);
    CancelGuard guard(cancel);
    auto w = waitForPendingStateChange(ctx, s, state);
    if (w.Err) {
      return Fail(errors::Wrapf(*w.Err, "failed to start service `{}`. {}", s.Name(), *w.Err));
    }
    // Not necessarily stopped: the wait ends on any change of state. The start is tried in any
    // case, and this value only goes into the error text.
    state = w.State;
  }
  auto wide = wideArgs(args);
  // A failed conversion takes the same path as a failed start, so both are reported with the
  // service's name and preceding state.
  Result<void> started = wide ? platform::StartServiceW(s.Handle(), *wide) : Fail(wide.error());
  if (!started) {
    return Fail(errors::Wrapf(started.error(), "could not start service {}, preceding state {}: {}",
                              s.Name(), state, started.error()));
  }
  return {};
}

StateWaitResult waitForPendingStateChange(const ContextPtr& ctx, Service& s, uint32_t state) {
  if (state != platform::SERVICE_START_PENDING && state != platform::SERVICE_STOP_PENDING) {
    return {state, std::nullopt};
  }
  auto w = waitForStateMatch(ctx, s, [state](uint32_t now) { return now != state; });
  if (w.Err) {
    w.Err = errors::Wrapf(*w.Err, "waiting for state {} to be changed failed. {}", state, *w.Err);
  }
  return w;
}

StateWaitResult waitForStateMatch(const ContextPtr& ctx, Service& s,
                                  const std::function<bool(uint32_t)>& match) {
  // On a failed query `State` keeps the last value seen, and the error goes into `Err`.
  auto query = [&s](StateWaitResult& out) -> bool {
    auto st = platform::QueryServiceStatus(s.Handle());
    if (!st) {
      out.Err = errors::Wrapf(st.error(), "could not retrieve service status: {}", st.error());
      return false;
    }
    out.State = st->dwCurrentState;
    return true;
  };
  StateWaitResult out;
  if (!query(out)) return out;
  // Checked before any waiting, so a state that already matches succeeds even when the context has
  // ended.
  if (match(out.State)) return out;
  // Read once: a timing installed during the wait affects later waits only. With the defaults,
  // 300ms within 30s, a stop is polled about 100 times.
  const Duration poll = GetStateWaitTiming().PollInterval;
  // Ends with the context at the latest: every pass waits one poll interval or until the
  // context ends, and the end of the context leaves the loop.
  for (;;) {
    const bool ended = ctx->WaitFor(poll);
    // Queried before `ended` is looked at, so a state reached during the last interval still
    // counts as a match and not as a timeout.
    if (!query(out)) return out;
    if (match(out.State)) return out;
    if (ended) {
      Error cause = ctx->Err().value_or(ErrCanceled());
      out.Err = errors::Wrapf(cause, "timeout waiting to match service state: {}", cause);
      return out;
    }
  }
}

}  // namespace trelvik::winutil
