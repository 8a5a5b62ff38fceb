// The packet source and sink over the vexil network driver. SinkDriver writes each
// hand-built IP packet to a "Data" device handle. SourceDriver keeps 800 overlapped reads
// posted on its own "Data" handle, collects the completed ones through an I/O completion
// port and re-posts each at once, so capture goes on while no reader waits; its filter
// request is translated into driver filter records. The sink is used by one writing
// thread, the source by one reading thread; SetPacketFilter and Close of the source are
// called while no reader is active. StartDriver may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "driver/filter.h"
#include "driver/handle.h"
#include "packets/packet_source.h"
#include "platform/win32.h"

namespace trelvik::packets {

// Reads posted per source handle, bytes read per post, where the packet starts in what
// was read, and how many packet bytes a reader gets at most. The driver fills a read with
// its 72-byte header and as much of the packet as fits. 440 packet bytes hold every answer
// the runs read whole: an ICMPv6 error quoting an IPv6 probe keeps the quoted transport
// header at bytes 88-95 and a TCP header with 40 bytes of options behind an IPv6 header
// ends by byte 100, and an ICMP error padded to 128 bytes of quote with an RFC 4884
// extension structure behind it (a Linux router's interface information, an MPLS label
// stack) needs 176 bytes before the structure behind an IPv6 header, 196 behind an IPv4
// one with options, and up to 100 more for an interface object with a long name. (Reads
// of 150 bytes, 78 packet bytes, cut IPv6 errors before the quoted ports and SACK
// acknowledgements with three blocks inside their options; 136 packet bytes cut every
// extension structure.)
inline constexpr size_t kDriverReadBuffers = 800;
inline constexpr size_t kDriverPacketOffset = 72;
// Where the read header keeps the capture time: u64, little-endian, ns since the Unix epoch.
inline constexpr size_t kCaptureTimeOffset = 16;
inline constexpr size_t kDriverMaxPacketBytes = 440;
inline constexpr size_t kDriverReadSize = kDriverPacketOffset + kDriverMaxPacketBytes;  // 512

// One posted read. The overlapped record comes first, so the record a completion names
// is the buffer's address. Each is allocated on its own and stays put while its read is
// outstanding.
struct readbuffer {
  platform::OVERLAPPED ol;
  std::array<uint8_t, kDriverReadSize> data;
};
static_assert(sizeof(readbuffer) == 544);

// Starts the driver's service unless this process has already asked for it.
// "StartDriver failed to start driver: <err>".
Result<void> StartDriver();

// The driver-backed pair for a run (MustReleasePort false). The source opens its handle
// on its first SetPacketFilter. `target` is not used.
Result<SourceSinkHandle> NewSourceSinkDriver(const IPAddr& target);
// A sink on a new "Data" handle. `target` is not used.
Result<std::shared_ptr<Sink>> NewSinkDriver(const IPAddr& target);

class SinkDriver : public Sink {
 public:
  explicit SinkDriver(std::unique_ptr<driver::Handle> handle) : handle_(std::move(handle)) {}
  ~SinkDriver() override { (void)Close(); }

  Result<void> Close() override;
  // Writes the packet in one synchronous write; `addr` is ignored, the packet's own
  // destination decides.
  Result<SteadyTime> WriteTo(std::span<const uint8_t> packet, const AddrPort& addr) override;

 private:
  std::once_flag closeOnce_;
  std::unique_ptr<driver::Handle> handle_;
};

class SourceDriver : public Source {
 public:
  SourceDriver() = default;
  SourceDriver(const SourceDriver&) = delete;
  SourceDriver& operator=(const SourceDriver&) = delete;
  ~SourceDriver() override;

  // Tears down what an earlier filter request built, opens a fresh handle with its reads
  // posted and installs the two ICMP filters plus those of `spec`.
  Result<void> SetPacketFilter(const PacketFilterSpec& spec) override;
  // Copies the first bytes of the next captured packet (at most kDriverMaxPacketBytes)
  // into `buf` and re-posts the read. The count is the bytes copied, not the packet's
  // length: behind a short packet lie bytes of earlier ones, and the IP header says where
  // it ends. The receive time is the header's capture time.
  Result<Frame> ReadFrame(std::span<uint8_t> buf) override;
  Result<void> SetReadDeadline(SteadyTime deadline) override;
  // Armed, a read waits to its deadline (to the next millisecond, the port's unit) and
  // Wake ends it by posting a completion of the source's own to the port; every read
  // after a Wake ends at once. Disarming forgets the Wake.
  bool ArmWake(bool on) override;
  void Wake() override;
  // Cancels the reads, waits until every cancelled read has come back, closes the port
  // and the handle, then frees the buffers. Nothing to do on a source without a handle.
  Result<void> Close() override;

  // For tests: the platform handle of the open source handle (INVALID_HANDLE_VALUE when
  // none) and the reads posted and not yet collected.
  platform::HANDLE WindowsHandle() const;
  size_t OutstandingReads() const { return outstanding_; }

 private:
  friend Result<void> setupSourceDriver(SourceDriver& s);
  friend Result<void> SetDataFilters(SourceDriver& s, std::span<const driver::FilterDefinition> f);

  SteadyTime deadline_ = kNoDeadline;
  std::unique_ptr<driver::Handle> handle_;
  // Replaced and closed by the owner; Wake posts to it from another thread.
  std::mutex portMu_;
  platform::HANDLE iocp_ = platform::INVALID_HANDLE_VALUE;
  std::atomic<bool> armed_{false};
  std::atomic<bool> woken_{false};
  // The record of the completions Wake posts, told apart from the reads' by its address.
  platform::OVERLAPPED wakeRecord_{};
  std::vector<std::unique_ptr<readbuffer>> readBuffers_;
  // Reads posted on handle_ whose completion has not been dequeued yet.
  size_t outstanding_ = 0;
};

// ---- Building blocks of the source, declared here for their tests.

// Closes an earlier handle, opens a new overlapped "Data" handle and posts its reads.
Result<void> setupSourceDriver(SourceDriver& s);
// The two ICMP records, then those of getWindowsFilter.
Result<std::vector<driver::FilterDefinition>> createPacketFilters(const PacketFilterSpec& spec);
// Installs the records on the source's handle, one control call each, in order; stops at
// the first refusal ("failed to set filter: <err>").
Result<void> SetDataFilters(SourceDriver& s, std::span<const driver::FilterDefinition> filters);

// The records specific to the filter kind of `spec`; "invalid filter type: <n>" for a
// kind out of range.
Result<std::vector<driver::FilterDefinition>> getWindowsFilter(const PacketFilterSpec& spec);
// TCP from `src` to the local `dst`, as a selecting and a discarding record.
std::vector<driver::FilterDefinition> createTCPFilters(const AddrPort& src, const AddrPort& dst);
// TCP from `src` to any local endpoint, as a selecting and a discarding record.
std::vector<driver::FilterDefinition> createSYNACKFilters(const AddrPort& src);
// Everything of both families, as selecting and discarding records.
std::vector<driver::FilterDefinition> createNoneFilters();
// The filter form of an address: IPv4 exact, IPv6 (also IPv4-mapped) exact, unset zero.
driver::FilterAddress createFilterAddress(const IPAddr& ip);

// A completion port bound to `handle` and `count` buffers with a read posted in each.
struct CompletionBuffers {
  platform::HANDLE iocp = platform::INVALID_HANDLE_VALUE;
  std::vector<std::unique_ptr<readbuffer>> buffers;
};
Result<CompletionBuffers> prepareCompletionBuffers(driver::Handle& handle, size_t count);

}  // namespace trelvik::packets
