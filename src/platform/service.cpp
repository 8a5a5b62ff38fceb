// The service control manager half of the stand-in, and the registry with its seam.
#include <algorithm>
#include <cctype>

#include "platform/state.h"

namespace trelvik::platform {
namespace internal {

// The first use creates the registry, and C++ makes that step thread-safe. The contents are
// guarded by mu, which callers take themselves.
Registry& Reg() {
  // Never destroyed: capture threads of handles that were never closed may still take
  // the lock while the process exits.
  static Registry* reg = new Registry();
  return *reg;
}

void InstallSeam(Seam* seam) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  reg.seam = seam;
}

std::optional<DWORD> EnterLocked(Registry& reg, Call call) {
  if (reg.seam == nullptr) return std::nullopt;
  return reg.seam->Enter(call);
}

// next just moves forward here, so the number of a closed handle is not given to a new object and
// a stale handle fails its lookup. The caller holds mu.
HANDLE AddLocked(Registry& reg, Object obj) {
  const HANDLE h = reg.next;
  reg.next += 4;
  reg.handles.emplace(h, std::move(obj));
  return h;
}

// No timer drives a pending start or stop. The change takes effect when somebody looks, so code
// that reads or tests the state calls this first, with mu held.
void AdvanceServiceLocked(Registry& reg) {
  Service& s = reg.service;
  if (s.pending && std::chrono::steady_clock::now() >= s.pendingUntil) {
    s.state = s.pendingTo;
    s.pending = false;
  }
}

}  // namespace internal

namespace {

using internal::Call;
using internal::Kind;
using internal::Object;
using internal::Reg;
using internal::Registry;

// Folds case for ASCII alone; other characters must be identical. The range test also keeps
// tolower within the values it is defined for.
bool SameNameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x < 0x80) x = static_cast<char16_t>(std::tolower(x));
    if (y < 0x80) y = static_cast<char16_t>(std::tolower(y));
    if (x != y) return false;
  }
  return true;
}

// The service handle behind `h` with all of `need` granted, or the error.
Result<Object*> ServiceLocked(Registry& reg, HANDLE h, DWORD need) {
  auto it = reg.handles.find(h);
  if (it == reg.handles.end() || it->second.kind != Kind::kService) {
    return Fail(Err(ERROR_INVALID_HANDLE));
  }
  // Each needed bit must be present; holding some of them is not enough.
  if ((it->second.access & need) != need) return Fail(Err(ERROR_ACCESS_DENIED));
  // Points into the handle table, so it may be used only while mu is held and the handle stays
  // open.
  return &it->second;
}

}  // namespace

// A planned failure takes precedence over the access check, as it does over the argument checks of
// the other calls here.
Result<HANDLE> OpenSCManagerW(DWORD access) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  if (auto code = EnterLocked(reg, Call::kOpenSCManagerW)) return Fail(Err(*code));
  if ((access & SC_MANAGER_CONNECT) == 0) return Fail(Err(ERROR_ACCESS_DENIED));
  // The granted access is stored with the handle. OpenServiceW can then check the kind of handle
  // alone, because no manager is handed out here without the connect right.
  return AddLocked(reg, Object{Kind::kManager, nullptr, nullptr, access});
}

Result<HANDLE> OpenServiceW(HANDLE manager, std::u16string_view name, DWORD access) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  if (auto code = EnterLocked(reg, Call::kOpenServiceW)) return Fail(Err(*code));
  auto it = reg.handles.find(manager);
  if (it == reg.handles.end() || it->second.kind != Kind::kManager) {
    return Fail(Err(ERROR_INVALID_HANDLE));
  }
  if (name.empty()) return Fail(Err(ERROR_INVALID_NAME));
  // Exactly one service exists, so a service handle needs no name or target: they all share
  // reg.service.
  if (!SameNameIgnoringCase(name, kVexilServiceName)) {
    return Fail(Err(ERROR_SERVICE_DOES_NOT_EXIST));
  }
  return AddLocked(reg, Object{Kind::kService, nullptr, nullptr, access});
}

Result<SERVICE_STATUS> QueryServiceStatus(HANDLE service) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  if (auto code = EnterLocked(reg, Call::kQueryServiceStatus)) return Fail(Err(*code));
  auto obj = ServiceLocked(reg, service, SERVICE_QUERY_STATUS);
  if (!obj) return Fail(obj.error());
  // Without this, a transition whose time has passed would still be reported as pending.
  internal::AdvanceServiceLocked(reg);
  const internal::Service& s = reg.service;
  SERVICE_STATUS st;
  st.dwServiceType = SERVICE_KERNEL_DRIVER;
  st.dwCurrentState = s.state;
  st.dwControlsAccepted = s.state == SERVICE_RUNNING ? 1 /* stop */ : 0;
  if (s.pending) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        s.pendingUntil - std::chrono::steady_clock::now());
    st.dwCheckPoint = 1;
    // The clock is read again after the advance, so the end may have passed in between. A negative
    // rest would become a huge DWORD, hence the floor at 0.
    st.dwWaitHint = static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
  }
  return st;
}

Result<QUERY_SERVICE_CONFIG> QueryServiceConfigW(HANDLE service) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  if (auto code = EnterLocked(reg, Call::kQueryServiceConfigW)) return Fail(Err(*code));
  auto obj = ServiceLocked(reg, service, SERVICE_QUERY_CONFIG);
  if (!obj) return Fail(obj.error());
  QUERY_SERVICE_CONFIG c;
  c.dwServiceType = SERVICE_KERNEL_DRIVER;
  c.dwStartType = reg.service.startType;
  c.dwErrorControl = reg.service.errorControl;
  c.lpBinaryPathName = u"\\SystemRoot\\System32\\drivers\\vexil.sys";
  c.lpDisplayName = u"vexil";
  return c;
}

Result<void> ChangeServiceConfigW(HANDLE service, DWORD serviceType, DWORD startType,
                                  DWORD errorControl) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  if (auto code = EnterLocked(reg, Call::kChangeServiceConfigW)) return Fail(Err(*code));
  auto obj = ServiceLocked(reg, service, SERVICE_CHANGE_CONFIG);
  if (!obj) return Fail(obj.error());
  // All three values are checked before one is stored, so a refused call changes nothing.
  // serviceType may just confirm the present kind and is not stored.
  if ((serviceType != SERVICE_NO_CHANGE && serviceType != SERVICE_KERNEL_DRIVER) ||
      (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) ||
      (errorControl != SERVICE_NO_CHANGE && errorControl > 3)) {
    return Fail(Err(ERROR_INVALID_PARAMETER));
  }
  if (startType != SERVICE_NO_CHANGE) reg.service.startType = startType;
  if (errorControl != SERVICE_NO_CHANGE) reg.service.errorControl = errorControl;
  return {};
}

// Success means the start was accepted, not that the service runs: with a start delay the caller
// has to poll QueryServiceStatus until the state changes.
Result<void> StartServiceW(HANDLE service, std::span<const std::u16string> /*args*/) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  if (auto code = EnterLocked(reg, Call::kStartServiceW)) return Fail(Err(*code));
  auto obj = ServiceLocked(reg, service, SERVICE_START);
  if (!obj) return Fail(obj.error());
  // Lets a stop whose time is up count as stopped, so that the service can be started again.
  internal::AdvanceServiceLocked(reg);
  internal::Service& s = reg.service;
  // The order decides which error wins: a planned refusal, then a disabled service, then one that
  // is not stopped.
  if (s.refuseStart != 0) return Fail(Err(s.refuseStart));
  if (s.startType == SERVICE_DISABLED) return Fail(Err(ERROR_SERVICE_DISABLED));
  // Covers the pending states too, so a start during a slow stop gets this same error.
  if (s.state != SERVICE_STOPPED) return Fail(Err(ERROR_SERVICE_ALREADY_RUNNING));
  if (s.startPendingFor.count() > 0) {
    s.state = SERVICE_START_PENDING;
    s.pending = true;
    s.pendingTo = SERVICE_RUNNING;
    s.pendingUntil = std::chrono::steady_clock::now() + s.startPendingFor;
  } else {
    s.state = SERVICE_RUNNING;
  }
  return {};
}

// Takes manager and service handles alike and refuses other kinds. A service handle remains usable
// after its manager is closed, since the two are separate entries.
Result<void> CloseServiceHandle(HANDLE h) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  if (auto code = EnterLocked(reg, Call::kCloseServiceHandle)) return Fail(Err(*code));
  auto it = reg.handles.find(h);
  if (it == reg.handles.end() ||
      (it->second.kind != Kind::kService && it->second.kind != Kind::kManager)) {
    return Fail(Err(ERROR_INVALID_HANDLE));
  }
  reg.handles.erase(it);
  return {};
}

}  // namespace trelvik::platform
