#include "packets/driver_source_sink.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "driver/driver.h"
#include "packets/receive_errors.h"
#include "platform/timestamps.h"

namespace trelvik::packets {
namespace {

constexpr uint64_t kProtoICMP = 1;
constexpr uint64_t kProtoTCP = 6;
constexpr uint64_t kProtoICMPv6 = 58;

// How long Close waits for cancelled reads to come back before it gives up on them.
constexpr auto kDrainLimit = std::chrono::seconds(5);

driver::FilterDefinition baseRecord() { return driver::FilterDefinition{}; }

driver::FilterDefinition withAf(uint64_t af) {
  auto f = baseRecord();
  f.Af = af;
  return f;
}

// Appends `f` and its twin with Discard set.
void addPair(std::vector<driver::FilterDefinition>& out, driver::FilterDefinition f) {
  out.push_back(f);
  f.Discard = 1;
  out.push_back(f);
}

uint64_t familyOf(const IPAddr& ip) {
  return (ip.Is4() || !ip.IsValid()) ? driver::kAfInet : driver::kAfInet6;
}

// Posts one read into `rb`.
// When the driver captured the packet in a completed read: the header's capture time (ns
// since the Unix epoch, the kernel's receive stamp), or the clock now when it has none.
SteadyTime captureTime(std::span<const uint8_t> read) {
  uint64_t ns = 0;
  for (int i = 7; i >= 0; --i) ns = (ns << 8) | read[kCaptureTimeOffset + static_cast<size_t>(i)];
  if (ns != 0) {
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    if (const auto steady = platform::SteadyFromRealtime(ts)) return *steady;
  }
  return std::chrono::steady_clock::now();
}

Result<void> postRead(platform::HANDLE h, readbuffer& rb) {
  rb.ol = platform::OVERLAPPED{};
  auto r = platform::ReadFile(h, rb.data, &rb.ol);
  if (!r && platform::CodeOf(r.error()) != platform::ERROR_IO_PENDING) return r;
  return {};
}

// Dequeues completions from `port` until `outstanding` reads have come back, or until
// the port has nothing more within the drain limit. Returns how many are still missing.
size_t drainCompletions(platform::HANDLE port, size_t outstanding,
                        const platform::OVERLAPPED* wake) {
  if (port == platform::INVALID_HANDLE_VALUE) return outstanding;
  const auto until = std::chrono::steady_clock::now() + kDrainLimit;
  // At most one pass per outstanding read, and never past the time limit.
  for (size_t pass = 0; outstanding > 0 && pass < kDriverReadBuffers * 2; ++pass) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    platform::DWORD bytes = 0;
    uintptr_t key = 0;
    platform::OVERLAPPED* ol = nullptr;
    // Success and failure alike hand back one read; only a null record means none came.
    (void)platform::GetQueuedCompletionStatus(port, &bytes, &key, &ol,
                                              static_cast<platform::DWORD>(left.count()));
    if (ol == nullptr) break;  // time-out or a closed port: nothing more will come
    if (ol == wake) continue;  // a wake-up, not a read
    --outstanding;
  }
  return outstanding;
}

// Cancels every read posted on `h` and collects their completions from `port`. The
// buffers may be freed only when this returns 0.
Result<size_t> cancelReads(driver::Handle& h, platform::HANDLE port, size_t outstanding,
                           const platform::OVERLAPPED* wake = nullptr) {
  if (auto r = h.CancelIoEx(nullptr); !r) {
    // Nothing left to cancel: every read has completed and waits in the port.
    if (platform::CodeOf(r.error()) != platform::ERROR_NOT_FOUND) return Fail(r.error());
  }
  return drainCompletions(port, outstanding, wake);
}

// Gives up on buffers that the platform may still write into: they are leaked rather
// than freed under a pending read.
void abandon(std::vector<std::unique_ptr<readbuffer>>& buffers) {
  for (auto& b : buffers) (void)b.release();
  buffers.clear();
}

}  // namespace

Result<void> StartDriver() {
  (void)driver::Init();
  if (auto r = driver::Get()->start(); !r) {
    return Fail(errors::Wrapf(r.error(), "StartDriver failed to start driver: {}", r.error()));
  }
  return {};
}

Result<SourceSinkHandle> NewSourceSinkDriver(const IPAddr& target) {
  auto source = std::make_shared<SourceDriver>();
  auto sink = NewSinkDriver(target);
  if (!sink) {
    return Fail(errors::Wrapf(sink.error(), "NewSourceSink failed to create sink driver: {}",
                              sink.error()));
  }
  return SourceSinkHandle{std::move(source), std::move(*sink), false};
}

Result<std::shared_ptr<Sink>> NewSinkDriver(const IPAddr&) {
  auto h = driver::NewHandle(0, driver::kDataHandle);
  if (!h)
    return Fail(errors::Wrapf(h.error(), "NewSinkDriver failed to create handle: {}", h.error()));
  return std::make_shared<SinkDriver>(std::move(*h));
}

Result<void> SinkDriver::Close() {
  Result<void> result;
  std::call_once(closeOnce_, [&] {
    if (!handle_) return;
    if (auto r = handle_->Close(); !r) {
      result = Fail(errors::Wrapf(r.error(), "error closing driver sink handle: {}", r.error()));
    }
  });
  return result;
}

Result<SteadyTime> SinkDriver::WriteTo(std::span<const uint8_t> packet, const AddrPort&) {
  const platform::HANDLE h = handle_ ? handle_->GetWindowsHandle() : platform::INVALID_HANDLE_VALUE;
  platform::DWORD written = 0;
  // The stand-in's stamped write: the kernel's transmit stamp where there is one, else
  // the clock right before the write.
  SteadyTime sent;
  if (auto r = platform::WriteFileStamped(h, packet, &written, &sent); !r) {
    return Fail(errors::Wrapf(r.error(), "failed to send packet via driver: {}", r.error()));
  }
  return sent;
}

SourceDriver::~SourceDriver() {
  (void)Close();
  // A Close that failed part-way may leave reads posted into the buffers.
  if (handle_ || !readBuffers_.empty()) {
    if (handle_) (void)handle_->Close();
    abandon(readBuffers_);
  }
}

platform::HANDLE SourceDriver::WindowsHandle() const {
  return handle_ ? handle_->GetWindowsHandle() : platform::INVALID_HANDLE_VALUE;
}

Result<void> SourceDriver::SetPacketFilter(const PacketFilterSpec& spec) {
  if (auto r = setupSourceDriver(*this); !r) {
    return Fail(errors::Wrapf(r.error(), "failed to setup source driver: {}", r.error()));
  }
  auto filters = createPacketFilters(spec);
  if (!filters) {
    return Fail(
        errors::Wrapf(filters.error(), "failed to create packet filters: {}", filters.error()));
  }
  if (filters->empty()) return {};
  return SetDataFilters(*this, *filters);
}

Result<void> setupSourceDriver(SourceDriver& s) {
  if (s.handle_) {
    if (auto r = s.Close(); !r)
      return Fail(errors::Wrapf(r.error(), "failed to close driver: {}", r.error()));
  }
  auto h = driver::NewHandle(platform::FILE_FLAG_OVERLAPPED, driver::kDataHandle);
  if (!h) {
    s.handle_.reset();
    return Fail(errors::Wrapf(h.error(), "NewSourceDriver failed to create handle: {}", h.error()));
  }
  s.handle_ = std::move(*h);
  auto cb = prepareCompletionBuffers(*s.handle_, kDriverReadBuffers);
  if (!cb) {
    return Fail(errors::Wrapf(
        cb.error(), "NewSourceDriver failed to prepare completion buffers: {}", cb.error()));
  }
  {
    std::lock_guard lock(s.portMu_);
    s.iocp_ = cb->iocp;
  }
  s.readBuffers_ = std::move(cb->buffers);
  s.outstanding_ = s.readBuffers_.size();
  return {};
}

Result<CompletionBuffers> prepareCompletionBuffers(driver::Handle& handle, size_t count) {
  CompletionBuffers out;
  auto port = platform::CreateIoCompletionPort(handle.GetWindowsHandle(), 0, 0, 0);
  if (!port) {
    return Fail(errors::Wrapf(port.error(), "error creating IO completion port: {}", port.error()));
  }
  out.iocp = *port;
  out.buffers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    out.buffers.push_back(std::make_unique<readbuffer>());  // value-initialised: zero-filled
    if (auto r = postRead(handle.GetWindowsHandle(), *out.buffers.back()); !r) {
      out.buffers.pop_back();  // its read was never posted
      // The reads posted so far must come back before their buffers can go.
      auto missing = cancelReads(handle, out.iocp, out.buffers.size());
      (void)platform::CloseHandle(out.iocp);
      if (!missing || *missing != 0) abandon(out.buffers);
      return Fail(errors::Wrapf(r.error(), "failed to initiate readfile: {}", r.error()));
    }
  }
  return out;
}

Result<std::vector<driver::FilterDefinition>> createPacketFilters(const PacketFilterSpec& spec) {
  std::vector<driver::FilterDefinition> out;
  out.reserve(6);
  auto icmp = withAf(driver::kAfInet);
  icmp.Protocol = kProtoICMP;
  out.push_back(icmp);
  auto icmp6 = withAf(driver::kAfInet6);
  icmp6.Protocol = kProtoICMPv6;
  out.push_back(icmp6);
  auto kind = getWindowsFilter(spec);
  if (!kind)
    return Fail(errors::Wrapf(kind.error(), "failed to get windows filter: {}", kind.error()));
  out.insert(out.end(), kind->begin(), kind->end());
  return out;
}

Result<std::vector<driver::FilterDefinition>> getWindowsFilter(const PacketFilterSpec& spec) {
  switch (spec.FilterType) {
    case PacketFilterType::FilterTypeNone:
      return createNoneFilters();
    case PacketFilterType::FilterTypeICMP:
    case PacketFilterType::FilterTypeUDP:
      return std::vector<driver::FilterDefinition>{};
    case PacketFilterType::FilterTypeTCP:
      return createTCPFilters(spec.FilterConfig.Src, spec.FilterConfig.Dst);
    case PacketFilterType::FilterTypeSYNACK:
      return createSYNACKFilters(spec.FilterConfig.Src);
  }
  return Fail(
      errors::New(fmt::format("invalid filter type: {}", static_cast<int>(spec.FilterType))));
}

std::vector<driver::FilterDefinition> createTCPFilters(const AddrPort& src, const AddrPort& dst) {
  auto f = withAf(familyOf(dst.Addr()));
  f.Protocol = kProtoTCP;
  f.LocalAddress = createFilterAddress(dst.Addr());
  f.RemoteAddress = createFilterAddress(src.Addr());
  f.LocalPort = dst.Port();
  f.RemotePort = src.Port();
  std::vector<driver::FilterDefinition> out;
  addPair(out, f);
  return out;
}

std::vector<driver::FilterDefinition> createSYNACKFilters(const AddrPort& src) {
  auto f = withAf(familyOf(src.Addr()));
  f.Protocol = kProtoTCP;
  f.RemoteAddress = createFilterAddress(src.Addr());
  f.RemotePort = src.Port();
  std::vector<driver::FilterDefinition> out;
  addPair(out, f);
  return out;
}

std::vector<driver::FilterDefinition> createNoneFilters() {
  std::vector<driver::FilterDefinition> out;
  addPair(out, withAf(driver::kAfInet));
  addPair(out, withAf(driver::kAfInet6));
  return out;
}

driver::FilterAddress createFilterAddress(const IPAddr& ip) {
  driver::FilterAddress a;
  if (ip.Is4()) {
    a.Af = driver::kAfInet;
    a.V4_address = ip.As4();
    a.Mask = driver::kMaskV4;
  } else if (ip.Is6()) {
    a.Af = driver::kAfInet6;
    a.V6_address = ip.As16();
    a.Mask = driver::kMaskV6;
  }
  return a;
}

Result<void> SetDataFilters(SourceDriver& s, std::span<const driver::FilterDefinition> filters) {
  std::array<uint8_t, driver::FilterDefinition::kSize> in{};
  std::array<uint8_t, driver::kSetDataFilterOutSize> out{};
  for (const auto& f : filters) {
    f.EncodeTo(in);
    Result<void> r = s.handle_ ? s.handle_->DeviceIoControl(driver::kSetDataFilterIOCTL, in, out,
                                                            nullptr, nullptr)
                               : Result<void>(Fail(platform::Err(platform::ERROR_INVALID_HANDLE)));
    if (!r) return Fail(errors::Wrapf(r.error(), "failed to set filter: {}", r.error()));
  }
  return {};
}

Result<Frame> SourceDriver::ReadFrame(std::span<uint8_t> buf) {
  const bool armed = armed_.load();
  const auto woken = [] {
    return Fail(ReceiveProbeNoPktError::New(errors::New("read woken: the run has ended")));
  };
  if (armed && woken_.load()) return woken();
  // Rounded up to the port's unit: a read that ended short of its deadline would be read
  // again at once.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(readWait(deadline_, armed));
  platform::DWORD bytes = 0;
  uintptr_t key = 0;
  platform::OVERLAPPED* ol = nullptr;
  auto r = platform::GetQueuedCompletionStatus(
      iocp_, &bytes, &key, &ol,
      static_cast<platform::DWORD>(std::min<int64_t>(wait.count(), platform::INFINITE - 1)));
  if (ol == &wakeRecord_) return woken();
  if (!r) {
    if (ol != nullptr) --outstanding_;  // a read that failed came back; its buffer rests
    if (platform::CodeOf(r.error()) == platform::WAIT_TIMEOUT) {
      return Fail(ReceiveProbeNoPktError::New(r.error()));
    }
    return Fail(errors::Wrapf(r.error(), "could not get queued completion status: {}", r.error()));
  }
  --outstanding_;
  // The record is the first member of its read buffer.
  auto* rb = reinterpret_cast<readbuffer*>(ol);
  const size_t n = std::min(kDriverMaxPacketBytes, buf.size());
  std::memcpy(buf.data(), rb->data.data() + kDriverPacketOffset, n);
  const SteadyTime received = captureTime(rb->data);
  if (auto p = postRead(handle_->GetWindowsHandle(), *rb); !p) return Fail(p.error());
  ++outstanding_;
  return Frame{n, received};
}

Result<void> SourceDriver::SetReadDeadline(SteadyTime deadline) {
  deadline_ = deadline;
  return {};
}

bool SourceDriver::ArmWake(bool on) {
  armed_.store(on);
  if (!on) woken_.store(false);
  return true;
}

void SourceDriver::Wake() {
  woken_.store(true);
  std::lock_guard lock(portMu_);
  // A port that is gone has no read to end; the flag ends the next one.
  if (iocp_ != platform::INVALID_HANDLE_VALUE) {
    (void)platform::PostQueuedCompletionStatus(iocp_, 0, 0, &wakeRecord_);
  }
}

Result<void> SourceDriver::Close() {
  if (!handle_) return {};
  // Each step is skipped when an earlier, failed Close already did it, so a later Close
  // finishes the work.
  auto missing = cancelReads(*handle_, iocp_, outstanding_, &wakeRecord_);
  if (!missing) {
    return Fail(
        errors::Wrapf(missing.error(), "error cancelling DNS io completion: {}", missing.error()));
  }
  outstanding_ = *missing;
  if (iocp_ != platform::INVALID_HANDLE_VALUE) {
    std::lock_guard lock(portMu_);
    if (auto r = platform::CloseHandle(iocp_); !r) {
      return Fail(
          errors::Wrapf(r.error(), "error closing DNS io completion handle: {}", r.error()));
    }
    iocp_ = platform::INVALID_HANDLE_VALUE;
  }
  if (auto r = handle_->Close(); !r) {
    return Fail(errors::Wrapf(r.error(), "error closing driver DNS h: {}", r.error()));
  }
  handle_.reset();
  if (outstanding_ != 0) {
    abandon(readBuffers_);
    outstanding_ = 0;
  }
  readBuffers_.clear();
  return {};
}

}  // namespace trelvik::packets
