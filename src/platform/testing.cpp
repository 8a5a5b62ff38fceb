// The test-only seam of the platform stand-in behind testing.h: call counts, pending
// failures, the network mode and the written packets, all guarded by the registry's lock
// (the stand-in calls the seam with it held), and the functions that script the service
// or inject frames by working on the registry (state.h) directly.
#include "platform/testing.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/capture_filter.h"
#include "platform/state.h"

namespace trelvik::platform::testing {
namespace {

using internal::Device;
using internal::Kind;
using internal::Reg;
using internal::Registry;

constexpr std::size_t kCallKinds = static_cast<std::size_t>(Call::kPostQueuedCompletionStatus) + 1;

struct PendingFailure {
  int after = 0;
  DWORD code = 0;
};

// Every field under Registry::mu.
class TestSeam final : public internal::Seam {
 public:
  std::optional<DWORD> Enter(Call call) override {
    const auto i = static_cast<std::size_t>(call);
    ++counts[i];
    auto& pending = failures[i];
    std::optional<DWORD> fire;
    auto it = std::find_if(pending.begin(), pending.end(),
                           [](const PendingFailure& f) { return f.after == 0; });
    if (it != pending.end()) {
      fire = it->code;
      pending.erase(it);
    }
    for (PendingFailure& f : pending) {
      if (f.after > 0) --f.after;
    }
    return fire;
  }

  bool NetworkMode() override { return network; }

  void Written(std::span<const std::uint8_t> packet) override {
    std::function<void(std::span<const std::uint8_t>)> hook;
    {
      std::lock_guard lock(Reg().mu);
      written.emplace_back(packet.begin(), packet.end());
      hook = writeHook;
    }
    if (hook) hook(packet);
  }

  std::array<int, kCallKinds> counts{};
  std::array<std::vector<PendingFailure>, kCallKinds> failures;
  bool network = true;
  std::vector<std::vector<std::uint8_t>> written;
  std::function<void(std::span<const std::uint8_t>)> writeHook;
};

// Created and installed on first use, never destroyed (capture threads may still reach
// the stand-in while the process exits).
TestSeam& Seam() {
  static TestSeam* seam = [] {
    auto* s = new TestSeam();
    internal::InstallSeam(s);
    return s;
  }();
  return *seam;
}

// Installed before main, so that the counts cover every call a test makes.
[[maybe_unused]] const bool installed = (Seam(), true);

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The data device behind `h`, locked (the registry's lock taken and let go first, as the
// stand-in's own calls do), or none.
struct LockedDevice {
  std::shared_ptr<Device> dev;
  std::unique_lock<std::mutex> lock;
};
std::optional<LockedDevice> EnterDevice(HANDLE h) {
  Registry& reg = Reg();
  std::lock_guard regLock(reg.mu);
  auto it = reg.handles.find(h);
  if (it == reg.handles.end() || it->second.kind != Kind::kDevice) return std::nullopt;
  std::unique_lock lock(it->second.device->mu);
  return LockedDevice{it->second.device, std::move(lock)};
}

}  // namespace

void Reset() {
  TestSeam& seam = Seam();
  Registry& reg = Reg();
  std::function<void(std::span<const std::uint8_t>)> oldHook;
  {
    std::lock_guard lock(reg.mu);
    reg.service = internal::Service{};
    seam.counts = {};
    for (auto& f : seam.failures) f.clear();
    seam.network = true;
    seam.written.clear();
    oldHook = std::exchange(seam.writeHook, nullptr);
  }
}

int CallCount(Call call) {
  TestSeam& seam = Seam();
  std::lock_guard lock(Reg().mu);
  return seam.counts[static_cast<std::size_t>(call)];
}

void FailCall(Call call, DWORD code, int after) {
  TestSeam& seam = Seam();
  std::lock_guard lock(Reg().mu);
  seam.failures[static_cast<std::size_t>(call)].push_back({std::max(after, 0), code});
}

void SetServiceState(DWORD state) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  reg.service.state = state;
  reg.service.pending = false;
}

void SetServiceStartType(DWORD startType) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  reg.service.startType = startType;
}

void SetStopPendingFor(std::chrono::milliseconds d) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  reg.service.state = SERVICE_STOP_PENDING;
  reg.service.pending = true;
  reg.service.pendingTo = SERVICE_STOPPED;
  reg.service.pendingUntil = std::chrono::steady_clock::now() + d;
}

void SetStartPendingFor(std::chrono::milliseconds d) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  reg.service.startPendingFor = d;
}

void RefuseStart(DWORD code) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  reg.service.refuseStart = code;
}

void SetNetworkMode(bool on) {
  TestSeam& seam = Seam();
  std::lock_guard lock(Reg().mu);
  seam.network = on;
}

int InjectFrame(std::span<const std::uint8_t> packet, std::uint8_t direction,
                std::uint32_t ifindex) {
  const PacketInfo info{
      static_cast<std::uint8_t>(direction == kDirectionOutbound ? PACKET_OUTGOING : PACKET_HOST),
      ifindex, internal::EthertypeOf(packet)};
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  int accepted = 0;
  for (const auto& [handle, obj] : reg.handles) {
    if (obj.kind != Kind::kDevice) continue;
    Device& d = *obj.device;
    std::lock_guard devLock(d.mu);
    if (!d.overlapped || d.filters.empty()) continue;
    const auto index = MatchDataFilters(d.filters, packet, packet.size(), info, d.ctx);
    if (!index) continue;
    const auto origLen = static_cast<std::uint32_t>(packet.size());
    if (internal::DeliverLocked(d, packet, origLen, direction, ifindex, *index, NowNs())) {
      ++accepted;
    }
  }
  return accepted;
}

std::vector<std::vector<std::uint8_t>> TakeWrittenPackets() {
  TestSeam& seam = Seam();
  std::lock_guard lock(Reg().mu);
  return std::exchange(seam.written, {});
}

void SetWriteHook(std::function<void(std::span<const std::uint8_t>)> hook) {
  TestSeam& seam = Seam();
  std::function<void(std::span<const std::uint8_t>)> old;
  std::lock_guard lock(Reg().mu);
  old = std::exchange(seam.writeHook, std::move(hook));
}

std::vector<std::vector<std::uint8_t>> InstalledFilters(HANDLE device) {
  auto d = EnterDevice(device);
  if (!d) return {};
  return d->dev->records;
}

int OutstandingReads(HANDLE device) {
  auto d = EnterDevice(device);
  if (!d) return 0;
  return static_cast<int>(d->dev->posted.size());
}

int PendingPackets(HANDLE device) {
  auto d = EnterDevice(device);
  if (!d) return 0;
  return static_cast<int>(d->dev->held.size());
}

int OpenHandleCount() {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  return static_cast<int>(reg.handles.size());
}

}  // namespace trelvik::platform::testing
