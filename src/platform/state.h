// Internal to src/platform and its test-only library: the process-wide state behind
// win32.h. One registry holds every handle, the `vexil` service and the installed seam
// (seam.h), guarded by Registry::mu; each device and each completion port has a mutex of
// its own for its I/O state, so that the handles of concurrent runs (a capture thread, a
// reader and a writer each) do not wait for one another. Lock order: Registry::mu, then
// Device::mu, then Port::mu; a device or port is looked up under the registry lock and
// locked before that is released, so that a close cannot come between. Every field below
// is read and written only under the mutex of its struct unless noted.
// The registry is created on first use and never destroyed, so capture threads of
// handles that were never closed cannot outlive it.
#pragma once

#include <linux/if_ether.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "platform/capture_filter.h"
#include "platform/seam.h"
#include "platform/win32.h"

namespace trelvik::platform::internal {

// The ethertype of an IP packet by its version nibble (0 for anything else).
inline std::uint16_t EthertypeOf(std::span<const std::uint8_t> p) {
  if (p.empty()) return 0;
  switch (p[0] >> 4) {
    case 4:
      return ETH_P_IP;
    case 6:
      return ETH_P_IPV6;
    default:
      return 0;
  }
}

// A FIFO that allocates only when it grows past its largest size so far, so the
// per-packet path (re-posted reads, queued completions) allocates nothing.
template <typename T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return buf_[head_]; }
  T& at(std::size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  void push_back(T v) {
    if (size_ == buf_.size()) Grow();
    buf_[(head_ + size_) & (buf_.size() - 1)] = std::move(v);
    ++size_;
  }
  T pop_front() {
    T v = std::move(buf_[head_]);
    head_ = (head_ + 1) & (buf_.size() - 1);
    --size_;
    return v;
  }
  void clear() {
    while (size_ > 0) pop_front();
  }

 private:
  void Grow() {
    std::vector<T> next(buf_.empty() ? 16 : buf_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) next[i] = std::move(at(i));
    buf_ = std::move(next);
    head_ = 0;
  }
  std::vector<T> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct Completion {
  DWORD bytes = 0;
  std::uintptr_t key = 0;
  OVERLAPPED* ol = nullptr;
  DWORD status = 0;
};

struct Port {
  std::mutex mu;
  Ring<Completion> queue;
  std::condition_variable cv;  // signalled on every queued completion and on close
  bool closed = false;
};

struct PostedRead {
  OVERLAPPED* ol = nullptr;
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
};

// A matched packet that found no posted read; handed to the next read.
struct HeldPacket {
  std::vector<std::uint8_t> bytes;
  std::uint32_t origLen = 0;
  std::uint8_t direction = 0;
  std::uint32_t ifindex = 0;
  std::uint32_t filterIndex = 0;
  std::uint64_t timeNs = 0;
};

struct Device {
  std::mutex mu;
  // Set when the handle is opened, then only read (under any of the locks, or none).
  bool overlapped = false;
  bool network = true;  // network mode when the handle was opened

  bool closed = false;
  std::vector<DataFilter> filters;
  std::vector<std::vector<std::uint8_t>> records;
  std::shared_ptr<Port> port;
  std::uintptr_t key = 0;
  Ring<PostedRead> posted;
  Ring<HeldPacket> held;
  std::uint64_t sequence = 0;
  std::uint64_t heldDropped = 0;
  std::uint64_t mismatched = 0;

  // Capture (network mode, from the first selecting filter on). `sock`, `wake` and
  // `ctx` are set before the thread starts and then only read; `thread` is joined by
  // whoever closes the handle, outside the locks.
  bool stop = false;
  std::condition_variable cv;  // the capture thread waits here for a posted read
  CaptureContext ctx;
  UniqueFd sock;
  UniqueFd wake;
  std::thread thread;
};

// The `vexil` service. A pending state turns into `pendingTo` at `pendingUntil`
// (applied lazily by AdvanceServiceLocked).
struct Service {
  DWORD state = SERVICE_STOPPED;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  bool pending = false;
  DWORD pendingTo = 0;
  std::chrono::steady_clock::time_point pendingUntil;
  std::chrono::milliseconds startPendingFor{0};
  DWORD refuseStart = 0;
};

enum class Kind { kDevice, kPort, kManager, kService };

struct Object {
  Kind kind = Kind::kDevice;
  std::shared_ptr<Device> device;
  std::shared_ptr<Port> port;
  DWORD access = 0;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<HANDLE, Object> handles;
  HANDLE next = 0x100;
  Service service;
  Seam* seam = nullptr;  // none in a shipping program
};

Registry& Reg();

// The start of a call of kind `call`: the failure the installed seam makes it report, if
// any.
std::optional<DWORD> EnterLocked(Registry& reg, Call call);

// Hands a packet that a data handle's filter `filterIndex` selected to the handle's
// oldest posted read, or holds it for the next read (d.mu held). False when it had to be
// dropped (too many held).
bool DeliverLocked(Device& d, std::span<const std::uint8_t> pkt, std::uint32_t origLen,
                   std::uint8_t direction, std::uint32_t ifindex, std::size_t filterIndex,
                   std::uint64_t timeNs);

// Registers an object under a fresh handle number.
HANDLE AddLocked(Registry& reg, Object obj);

// Applies a pending service transition whose time has come.
void AdvanceServiceLocked(Registry& reg);

}  // namespace trelvik::platform::internal
