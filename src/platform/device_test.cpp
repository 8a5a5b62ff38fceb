// The stand-in data device without a network: frames are injected, writes recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "layers/testdata.h"
#include "platform/filter_testutil.h"
#include "platform/testdata.h"
#include "platform/testing.h"
#include "platform/win32.h"

namespace trelvik::platform {
namespace {

using namespace std::chrono_literals;
using layers::testdata::FromHex;
using testutil::Encode;
using testutil::Rec;
using testutil::V4;

// The open test shows that read-only access and a share mode of 0 are both refused, so opens meant
// to succeed pass exactly these two values.
constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kDataShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Chosen to fall between two cases. With a 72-byte capture header, a 56-byte packet ends at 128
// and leaves 22 bytes that must stay untouched, while a 98-byte packet has to be cut to 150 - 72 =
// 78 bytes.
constexpr std::size_t kReadSize = 150;

// One posted read as a caller lays it out: the OVERLAPPED first, so the pointer a
// completion returns is the buffer's address.
struct ReadBuffer {
  OVERLAPPED ol;
  std::uint8_t data[kReadSize];
};
// Pins the 64-bit layout: OVERLAPPED takes 32 bytes and the byte array follows without padding.
// Since ol is the first member, an OVERLAPPED pointer from a completion can be cast back to its
// ReadBuffer, as the cancel and traffic tests do.
static_assert(offsetof(ReadBuffer, data) == 32);

const Rec kIcmp4{.af = kAfInet, .protocol = 1};
const Rec kIcmp6{.af = kAfInet6, .protocol = 58};
// Differs from the port 50000 of the kSynAckV4 frame by its local port alone, so a match on
// addresses or protocol is not enough to select that frame.
const Rec kTcpOtherPort{.af = kAfInet,
                        .local = V4("198.18.1.1"),
                        .remote = V4("198.18.5.2"),
                        .localPort = 50001,
                        .remotePort = 443,
                        .protocol = 6};

// Reads n bytes as a little-endian number, starting at the highest address so that each step
// shifts the earlier bytes up. Bytes 39 30 (hex) with n = 2 give 0x30 and then 0x3039 = 12345. n
// must not exceed 8, or the top bytes are shifted out.
std::uint64_t LE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Fixture that gives each test a freshly reset device and checks that no handle leaks. Handles
// passed through Track are closed in TearDown, and read buffers from Bufs are members, so they are
// destroyed only after that. Most tests call Capture for a filtered device handle with its port,
// Post to hand reads to the device, InjectFrame to feed it, and Wait to collect completions.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Reset();
    testing::SetNetworkMode(false);
    testing::SetServiceState(SERVICE_RUNNING);
    // Taken after the reset and before the test opens anything, so TearDown can compare against
    // it.
    baseline_ = testing::OpenHandleCount();
  }
  void TearDown() override {
    // Newest first: Capture tracks the device before its port, so the port closes first and the
    // reads aborted by closing the device have no queue to reach. Results are dropped because a
    // test may already have closed a tracked handle itself.
    for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) (void)CloseHandle(*it);
    // Also catches handles that a test opened without Track and forgot to close.
    EXPECT_EQ(testing::OpenHandleCount(), baseline_);
    testing::Reset();
  }
  HANDLE Track(HANDLE h) {
    opened_.push_back(h);
    return h;
  }
  HANDLE OpenData(DWORD flags) {
    auto h = CreateFileW(kVexilDataDevicePath, kDataAccess, kDataShare, OPEN_EXISTING, flags);
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Message());
    // A failed open is recorded as a test failure but does not stop the test. The invalid value is
    // not tracked, so TearDown never tries to close it.
    return h ? Track(*h) : INVALID_HANDLE_VALUE;
  }
  void AddFilter(HANDLE h, const Rec& r) {
    std::uint8_t out[8] = {};
    auto res = DeviceIoControl(h, kIoctlSetDataFilter, Encode(r), out, nullptr);
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(res.has_value()) << res.error().Message();
  }
  // An overlapped handle with `filters`, bound to a new port with key `key`.
  std::pair<HANDLE, HANDLE> Capture(std::initializer_list<Rec> filters, std::uintptr_t key = 7) {
    const HANDLE h = OpenData(FILE_FLAG_OVERLAPPED);
    // Installation order matters: a filter's position in the list is the index that the capture
    // header reports for a matching packet.
    for (const Rec& r : filters) AddFilter(h, r);
    // An existing port of 0 asks for a new one. The key comes back with each completion of this
    // handle, which lets a test tell whose read finished.
    auto port = CreateIoCompletionPort(h, 0, key, 0);
    EXPECT_TRUE(port.has_value());
    return {h, port ? Track(*port) : INVALID_HANDLE_VALUE};
  }
  static void Post(HANDLE h, ReadBuffer& b) {
    // Immediate success and ERROR_IO_PENDING are both fine here. In either case the result is
    // collected through the port, so callers need not know which one happened.
    auto r = ReadFile(h, b.data, &b.ol);
    if (!r) {
      EXPECT_EQ(CodeOf(r.error()), ERROR_IO_PENDING) << r.error().Message();
    }
  }
  // What one wait returned. A failed result alone is ambiguous: with a null ol no completion was
  // taken (timeout or closed port), while with a non-null ol a read was taken that itself failed,
  // for example by cancellation.
  struct Done {
    Result<void> result;
    DWORD bytes = 0;
    std::uintptr_t key = 0;
    OVERLAPPED* ol = nullptr;
  };
  static Done Wait(HANDLE port, DWORD ms) {
    // The outputs start at zero, so values left from an earlier wait cannot be mistaken for a
    // completion.
    Done d{{}, 0, 0, nullptr};
    d.result = GetQueuedCompletionStatus(port, &d.bytes, &d.key, &d.ol, ms);
    return d;
  }

  // Read buffers that live until after TearDown has closed every handle, so reads left
  // outstanding by a test are cancelled before their memory goes.
  ReadBuffer* Bufs(int n) {
    // make_unique value-initialises the array, so each OVERLAPPED starts zeroed, as a new read
    // needs, and the data bytes start at 0, which the cancel test relies on. When buffers_ grows
    // it moves only the owning pointers, so addresses already given to the device stay valid.
    buffers_.push_back(std::make_unique<ReadBuffer[]>(static_cast<std::size_t>(n)));
    return buffers_.back().get();
  }

  int baseline_ = 0;
  std::vector<HANDLE> opened_;
  std::vector<std::unique_ptr<ReadBuffer[]>> buffers_;
};

TEST_F(DeviceTest, OpensOnlyTheDataDeviceWithItsExactParameters) {
  const struct {
    const char* what;
    std::u16string path;
    DWORD access, share, disposition, flags;
    std::optional<DWORD> want;  // nothing: opens
  } cases[] = {
      {"plain", u"\\\\.\\vexil\\transporthandle", kDataAccess, kDataShare, OPEN_EXISTING, 0, {}},
      {"overlapped",
       u"\\\\.\\vexil\\transporthandle",
       kDataAccess,
       kDataShare,
       OPEN_EXISTING,
       FILE_FLAG_OVERLAPPED,
       {}},
      {"device names ignore case",
       u"\\\\.\\VEXIL\\TransportHandle",
       kDataAccess,
       kDataShare,
       OPEN_EXISTING,
       0,
       {}},
      {"other device", u"\\\\.\\vexil\\flowstatshandle", kDataAccess, kDataShare, OPEN_EXISTING, 0,
       ERROR_FILE_NOT_FOUND},
      {"read only", u"\\\\.\\vexil\\transporthandle", GENERIC_READ, kDataShare, OPEN_EXISTING, 0,
       ERROR_ACCESS_DENIED},
      {"exclusive", u"\\\\.\\vexil\\transporthandle", kDataAccess, 0, OPEN_EXISTING, 0,
       ERROR_INVALID_PARAMETER},
      {"create always", u"\\\\.\\vexil\\transporthandle", kDataAccess, kDataShare, 2, 0,
       ERROR_INVALID_PARAMETER},
      {"other flags", u"\\\\.\\vexil\\transporthandle", kDataAccess, kDataShare, OPEN_EXISTING,
       0x80, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    auto h = CreateFileW(c.path, c.access, c.share, c.disposition, c.flags);
    if (!c.want) {
      ASSERT_TRUE(h.has_value()) << c.what;
      EXPECT_NE(*h, INVALID_HANDLE_VALUE);
      Track(*h);
    } else {
      ASSERT_FALSE(h.has_value()) << c.what;
      EXPECT_EQ(CodeOf(h.error()), *c.want) << c.what;
    }
  }
  // The same parameters that opened the device above now fail as if the device did not exist.
  // Handles opened earlier are still tracked and get closed in TearDown.
  testing::SetServiceState(SERVICE_STOPPED);
  auto stopped = CreateFileW(kVexilDataDevicePath, kDataAccess, kDataShare, OPEN_EXISTING, 0);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(CodeOf(stopped.error()), ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceTest, SetDataFilterInstallsRecordsInOrderAndChecksThem) {
  const HANDLE h = OpenData(FILE_FLAG_OVERLAPPED);
  std::uint8_t out[8];
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, kIoctlSetDataFilter, Encode(kIcmp4), out, &returned));
  EXPECT_EQ(returned, 8u);
  // The 8-byte output is the index given to the new filter: 0 for the first, 1 for the second.
  EXPECT_EQ(LE(out, 8), 0u);
  ASSERT_TRUE(DeviceIoControl(h, kIoctlSetDataFilter, Encode(kIcmp6), out, &returned));
  EXPECT_EQ(LE(out, 8), 1u);
  EXPECT_EQ(testing::InstalledFilters(h),
            (std::vector<std::vector<std::uint8_t>>{Encode(kIcmp4), Encode(kIcmp6)}));

  // A valid record with one field changed, so the version is the only possible reason for the
  // refusal.
  Rec badVersion = kIcmp4;
  badVersion.version = 1;
  // Half of the 8 bytes that the returned index needs.
  std::uint8_t small[4];
  const struct {
    const char* what;
    HANDLE h;
    DWORD code;
    std::vector<std::uint8_t> in;
    std::span<std::uint8_t> out;
    DWORD want;
  } cases[] = {
      {"unknown code", h, 0x00122010, Encode(kIcmp4), out, ERROR_INVALID_PARAMETER},
      {"bad version", h, kIoctlSetDataFilter, Encode(badVersion), out, ERROR_INVALID_PARAMETER},
      {"short record", h, kIoctlSetDataFilter, std::vector<std::uint8_t>(100, 0), out,
       ERROR_INVALID_PARAMETER},
      {"output too small", h, kIoctlSetDataFilter, Encode(kIcmp4), small,
       ERROR_INSUFFICIENT_BUFFER},
      {"unknown handle", 0x4242, kIoctlSetDataFilter, Encode(kIcmp4), out, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    auto r = DeviceIoControl(c.h, c.code, c.in, c.out, nullptr);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(CodeOf(r.error()), c.want) << c.what;
  }
  EXPECT_EQ(testing::InstalledFilters(h).size(), 2u);  // refused records are not kept

  // Two filters are already installed, so starting at 2 fills the list exactly to
  // kMaxCaptureFilters. Equal records are not merged: each copy of kIcmp4 takes its own place, and
  // the next one is refused.
  for (std::size_t i = 2; i < kMaxCaptureFilters; ++i) AddFilter(h, kIcmp4);
  EXPECT_EQ(CodeOf(DeviceIoControl(h, kIoctlSetDataFilter, Encode(kIcmp4), out, nullptr).error()),
            ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(DeviceTest, ReadCompletesWithHeaderAndPacketAndLeavesTheRestAlone) {
  const auto [h, port] = Capture({kIcmp4, kIcmp6}, 0x55);
  const auto answer = FromHex(testdata::kTimeExceededV4);   // 56 bytes
  const auto answer6 = FromHex(testdata::kTimeExceededV6);  // 98 bytes: cut to 78
  ASSERT_EQ(answer.size(), 56u);
  // Guards the truncation case: if the sample were ever shortened to fit, the second half of this
  // test would no longer check a cut packet.
  ASSERT_GT(answer6.size(), kReadSize - kCaptureHeaderSize);

  ReadBuffer* b = Bufs(2);
  for (int i = 0; i < 2; ++i) {
    b[i] = ReadBuffer{};
    // A marker value, so that bytes the device did not write can be recognised after completion.
    std::memset(b[i].data, 0xEE, kReadSize);
    Post(h, b[i]);
  }
  EXPECT_EQ(testing::OutstandingReads(h), 2);
  // The return value is 1 when one handle's filter selects the frame and 0 when none does. A frame
  // counts even if no read is posted for it.
  EXPECT_EQ(testing::InjectFrame(answer, kDirectionInbound, 3), 1);
  EXPECT_EQ(testing::InjectFrame(answer6), 1);

  Done d = Wait(port, 1000);
  ASSERT_TRUE(d.result.has_value()) << d.result.error().Message();
  EXPECT_EQ(d.ol, &b[0].ol);  // reads complete in the order they were posted
  EXPECT_EQ(d.key, 0x55u);
  // The byte count covers header and packet: 72 + 56 = 128, not the full 150 bytes offered.
  EXPECT_EQ(d.bytes, kCaptureHeaderSize + answer.size());
  // The OVERLAPPED itself carries the outcome too: status in Internal, byte count in InternalHigh,
  // matching what the port returned.
  EXPECT_EQ(b[0].ol.Internal, ERROR_SUCCESS);
  EXPECT_EQ(b[0].ol.InternalHigh, d.bytes);
  const std::uint8_t* hd = b[0].data;
  EXPECT_EQ(LE(hd + 0, 4), kCaptureMagic);
  EXPECT_EQ(LE(hd + 4, 2), 1u);
  // The header states its own length, which is where the packet bytes begin.
  EXPECT_EQ(LE(hd + 6, 2), kCaptureHeaderSize);
  // Offset 8 holds the captured length and offset 12 the length on the wire. They are equal here
  // because the packet fits.
  EXPECT_EQ(LE(hd + 8, 4), answer.size());
  EXPECT_EQ(LE(hd + 12, 4), answer.size());
  EXPECT_GT(LE(hd + 16, 8), 1'700'000'000'000'000'000ULL);  // wall-clock nanoseconds
  // The interface index given to InjectFrame above.
  EXPECT_EQ(LE(hd + 24, 4), 3u);
  EXPECT_EQ(hd[28], kDirectionInbound);
  // The address family in Windows numbering: 2 is AF_INET, and the IPv6 packet below carries 23,
  // AF_INET6.
  EXPECT_EQ(hd[29], 2);
  EXPECT_EQ(LE(hd + 32, 4), 0u);  // the ICMP filter
  // A sequence number that starts at 1 for the handle and goes up by one per captured packet; the
  // next packet has 2.
  EXPECT_EQ(LE(hd + 40, 8), 1u);
  EXPECT_EQ(std::memcmp(hd + kCaptureHeaderSize, answer.data(), answer.size()), 0);
  // Covers bytes 128 to 149. The device may write only as much as it reports, even though the
  // caller offered more room.
  for (std::size_t i = kCaptureHeaderSize + answer.size(); i < kReadSize; ++i) {
    ASSERT_EQ(b[0].data[i], 0xEE) << "byte " << i << " behind the packet was written";
  }

  d = Wait(port, 1000);
  ASSERT_TRUE(d.result.has_value());
  EXPECT_EQ(d.ol, &b[1].ol);
  // A cut packet still completes as a success and fills the buffer. Only the two lengths show the
  // loss: 78 bytes captured of 98.
  EXPECT_EQ(d.bytes, kReadSize);
  EXPECT_EQ(LE(b[1].data + 8, 4), kReadSize - kCaptureHeaderSize);
  EXPECT_EQ(LE(b[1].data + 12, 4), answer6.size());
  EXPECT_EQ(b[1].data[29], 23);
  EXPECT_EQ(LE(b[1].data + 32, 4), 1u);  // the ICMPv6 filter
  EXPECT_EQ(LE(b[1].data + 40, 8), 2u);
  EXPECT_EQ(
      std::memcmp(b[1].data + kCaptureHeaderSize, answer6.data(), kReadSize - kCaptureHeaderSize),
      0);
}

TEST_F(DeviceTest, EachHandleGetsOnlyWhatItsFiltersSelect) {
  const auto [icmp, icmpPort] = Capture({kIcmp4});
  const auto [tcp, tcpPort] = Capture({kTcpOtherPort});
  const HANDLE bare = OpenData(FILE_FLAG_OVERLAPPED);  // no filter: captures nothing
  // Bound to a port although it has no filter, so that its read can be posted and an unwanted
  // completion would be seen.
  auto barePort = CreateIoCompletionPort(bare, 0, 0, 0);
  ASSERT_TRUE(barePort.has_value());
  Track(*barePort);
  ReadBuffer* b = Bufs(3);
  Post(icmp, b[0]);
  Post(tcp, b[1]);
  Post(bare, b[2]);

  EXPECT_EQ(testing::InjectFrame(FromHex(testdata::kTimeExceededV4)), 1);
  EXPECT_EQ(testing::InjectFrame(FromHex(testdata::kSynAckV4)), 0);  // port 50000, not 50001
  Done d = Wait(icmpPort, 1000);
  ASSERT_TRUE(d.result.has_value());
  EXPECT_EQ(d.ol, &b[0].ol);
  // A timeout of 0 polls once. The frame taken by the ICMP handle must not have completed the
  // reads of the other two.
  for (HANDLE p : {tcpPort, *barePort}) {
    Done none = Wait(p, 0);
    ASSERT_FALSE(none.result.has_value());
    EXPECT_EQ(CodeOf(none.result.error()), WAIT_TIMEOUT);
    EXPECT_EQ(none.ol, nullptr);
  }
  // The TCP read has stayed posted since before the frame that did not match, and this one
  // completes it.
  EXPECT_EQ(testing::InjectFrame(FromHex(testdata::kSynAckOtherPortV4)), 1);
  d = Wait(tcpPort, 1000);
  ASSERT_TRUE(d.result.has_value());
  EXPECT_EQ(d.ol, &b[1].ol);
}

TEST_F(DeviceTest, PacketsWithoutAPostedReadWaitForTheNextRead) {
  const auto [h, port] = Capture({kIcmp4});
  const auto answer = FromHex(testdata::kTimeExceededV4);
  EXPECT_EQ(testing::InjectFrame(answer), 1);
  EXPECT_EQ(testing::InjectFrame(answer), 1);
  // With no read posted, the frames are queued on the handle instead of being dropped.
  EXPECT_EQ(testing::PendingPackets(h), 2);
  ReadBuffer* b = Bufs(2);
  // A read that finds a packet completes at once, and still through the port.
  EXPECT_TRUE(ReadFile(h, b[0].data, &b[0].ol).has_value());
  EXPECT_TRUE(ReadFile(h, b[1].data, &b[1].ol).has_value());
  // Each read took one waiting packet and finished, so neither queue has anything left.
  EXPECT_EQ(testing::PendingPackets(h), 0);
  EXPECT_EQ(testing::OutstandingReads(h), 0);
  for (int i = 0; i < 2; ++i) {
    Done d = Wait(port, 1000);
    ASSERT_TRUE(d.result.has_value());
    // Reads that finish at once still queue their completions in call order.
    EXPECT_EQ(d.ol, &b[i].ol);
    EXPECT_EQ(std::memcmp(b[i].data + kCaptureHeaderSize, answer.data(), answer.size()), 0);
  }
}

TEST_F(DeviceTest, ReadFileRefusesWhatCannotComplete) {
  const auto [h, port] = Capture({kIcmp4});
  const HANDLE plain = OpenData(0);
  const HANDLE unbound = OpenData(FILE_FLAG_OVERLAPPED);
  ReadBuffer& b = *Bufs(1);
  // Stays posted through the whole table. It gives the "already outstanding" row something to
  // collide with and is the one read counted at the end.
  Post(h, b);
  ReadBuffer& eventful = *Bufs(1);
  eventful.ol.hEvent = 1;
  // Shared by several rows, which works only because each refusal leaves the buffer unposted and
  // free to be tried again.
  ReadBuffer& fresh = *Bufs(1);
  const struct {
    const char* what;
    HANDLE h;
    std::span<std::uint8_t> buf;
    OVERLAPPED* ol;
    DWORD want;
  } cases[] = {
      {"plain handle", plain, fresh.data, &fresh.ol, ERROR_INVALID_PARAMETER},
      {"no completion port", unbound, fresh.data, &fresh.ol, ERROR_INVALID_PARAMETER},
      {"no OVERLAPPED", h, fresh.data, nullptr, ERROR_INVALID_PARAMETER},
      {"event handle", h, eventful.data, &eventful.ol, ERROR_INVALID_PARAMETER},
      {"already outstanding", h, b.data, &b.ol, ERROR_INVALID_PARAMETER},
      {"shorter than the header", h, std::span(fresh.data, kCaptureHeaderSize - 1), &fresh.ol,
       ERROR_INSUFFICIENT_BUFFER},
      {"closed or unknown handle", 0x777, fresh.data, &fresh.ol, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(c.h, c.buf, c.ol);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(CodeOf(r.error()), c.want) << c.what;
  }
  // Still only the read posted before the table: a refused call must not leave its buffer with the
  // device.
  EXPECT_EQ(testing::OutstandingReads(h), 1);
}

TEST_F(DeviceTest, CancelCompletesReadsAsAbortedThroughThePort) {
  const auto [h, port] = Capture({kIcmp4}, 9);
  constexpr int kReads = 800;
  ReadBuffer* b = Bufs(kReads);
  for (int i = 0; i < kReads; ++i) Post(h, b[i]);
  EXPECT_EQ(testing::OutstandingReads(h), kReads);

  // One read by its OVERLAPPED, then all of them.
  ASSERT_TRUE(CancelIoEx(h, &b[5].ol).has_value());
  // A wait of 0 is enough because the aborted completion is already queued when CancelIoEx
  // returns.
  Done d = Wait(port, 0);
  ASSERT_FALSE(d.result.has_value());
  EXPECT_EQ(CodeOf(d.result.error()), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(d.ol, &b[5].ol);
  EXPECT_EQ(d.key, 9u);
  EXPECT_EQ(d.bytes, 0u);
  // The read is no longer outstanding, so a second cancel finds nothing and says so instead of
  // succeeding silently.
  EXPECT_EQ(CodeOf(CancelIoEx(h, &b[5].ol).error()), ERROR_NOT_FOUND);

  ASSERT_TRUE(CancelIoEx(h, nullptr).has_value());
  EXPECT_EQ(testing::OutstandingReads(h), 0);
  int aborted = 0;
  // Runs 800 times although only 799 reads remain after the single cancel. The last wait times out
  // with a null ol and is not counted, so a surplus completion would show up as a wrong total.
  for (int i = 0; i < kReads; ++i) {
    Done c = Wait(port, 0);
    if (!c.result && CodeOf(c.result.error()) == ERROR_OPERATION_ABORTED && c.ol != nullptr) {
      EXPECT_EQ(reinterpret_cast<ReadBuffer*>(c.ol)->ol.Internal, ERROR_OPERATION_ABORTED);
      ++aborted;
    }
  }
  EXPECT_EQ(aborted, kReads - 1);
  EXPECT_EQ(CodeOf(Wait(port, 0).result.error()), WAIT_TIMEOUT);
  EXPECT_EQ(CodeOf(CancelIoEx(h, nullptr).error()), ERROR_NOT_FOUND);

  // Cancelled buffers are the caller's again: a packet now waits for a new read.
  EXPECT_EQ(testing::InjectFrame(FromHex(testdata::kTimeExceededV4)), 1);
  EXPECT_EQ(testing::PendingPackets(h), 1);
  // An abort touches the OVERLAPPED but not the data, and the packet injected afterwards did not
  // land in a cancelled buffer. The bytes are therefore still the zeros Bufs started them with.
  for (int i = 0; i < kReads; ++i) {
    for (std::size_t k = 0; k < kReadSize; ++k) ASSERT_EQ(b[i].data[k], 0) << i;
  }
}

TEST_F(DeviceTest, ClosingCancelsReadsAndDropsCompletionsOfAClosedPort) {
  const auto [h, port] = Capture({kIcmp4});
  ReadBuffer* b = Bufs(3);
  for (int i = 0; i < 3; ++i) Post(h, b[i]);
  // The port goes first, as a source tears down: the aborted reads have nowhere to go.
  ASSERT_TRUE(CloseHandle(port).has_value());
  ASSERT_TRUE(CancelIoEx(h, nullptr).has_value());
  // With the port gone, the status in each OVERLAPPED is the only sign that a read has ended.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b[i].ol.Internal, ERROR_OPERATION_ABORTED);
  ASSERT_TRUE(CloseHandle(h).has_value());
  EXPECT_EQ(CodeOf(CloseHandle(h).error()), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CodeOf(CloseHandle(port).error()), ERROR_INVALID_HANDLE);
  // A closed handle no longer captures, so its filter selects nothing.
  EXPECT_EQ(testing::InjectFrame(FromHex(testdata::kTimeExceededV4)), 0);

  // Closing a device with reads outstanding completes them as aborted.
  const auto [h2, port2] = Capture({kIcmp4});
  ReadBuffer& c = *Bufs(1);
  Post(h2, c);
  // The opposite order from above: the port outlives the device, so the abort can still be
  // collected from it.
  ASSERT_TRUE(CloseHandle(h2).has_value());
  Done d = Wait(port2, 0);
  EXPECT_EQ(d.ol, &c.ol);
  EXPECT_EQ(CodeOf(d.result.error()), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(CodeOf(ReadFile(h2, c.data, &c.ol).error()), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceTest, WaitEndsOnTimeoutOrWhenThePortCloses) {
  // INVALID_HANDLE_VALUE in place of a file creates a port with no device attached. It is not
  // tracked, since the test closes it itself.
  auto port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, 0, 0, 0);
  ASSERT_TRUE(port.has_value());
  const auto start = std::chrono::steady_clock::now();
  Done d = Wait(*port, 50);
  // Slightly below the 50 ms asked for, to allow for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_EQ(CodeOf(d.result.error()), WAIT_TIMEOUT);

  std::atomic<bool> done{false};
  // Written by the waiter thread and read only after join, which orders the two accesses without a
  // lock.
  Done waited;
  std::thread waiter([&] {
    waited = Wait(*port, INFINITE);
    done = true;
  });
  // Gives the thread time to enter the wait, so the close below hits a wait in progress. The flag
  // check then confirms that an INFINITE wait does not return early.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(CloseHandle(*port).has_value());
  waiter.join();
  // A wait cut short by the close reports abandonment, while one started after the close reports
  // an invalid handle.
  EXPECT_EQ(CodeOf(waited.result.error()), ERROR_ABANDONED_WAIT_0);
  EXPECT_EQ(waited.ol, nullptr);
  EXPECT_EQ(CodeOf(Wait(*port, 0).result.error()), ERROR_INVALID_HANDLE);

  DWORD bytes;
  std::uintptr_t key;
  // A missing OVERLAPPED output is reported even though the port is closed, so arguments are
  // checked before the handle.
  EXPECT_EQ(CodeOf(GetQueuedCompletionStatus(*port, &bytes, &key, nullptr, 0).error()),
            ERROR_INVALID_PARAMETER);
}

// A posted completion wakes a wait in progress with exactly what was posted, and one
// posted before a wait is there for it; a closed port takes none.
TEST_F(DeviceTest, APostedCompletionWakesTheWaitOnThePort) {
  auto port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, 0, 0, 0);
  ASSERT_TRUE(port.has_value());
  OVERLAPPED mine{};
  Done waited;
  // A long but finite limit, so that a lost wake-up fails the test instead of hanging it.
  std::thread waiter([&] { waited = Wait(*port, 10000); });
  // Makes it likely that the thread is already waiting. If it is not, the posted completion stays
  // queued and the expected values are the same.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(PostQueuedCompletionStatus(*port, 3, 42, &mine).has_value());
  waiter.join();
  ASSERT_TRUE(waited.result.has_value()) << waited.result.error().Message();
  EXPECT_EQ(waited.bytes, 3u);
  EXPECT_EQ(waited.key, 42u);
  EXPECT_EQ(waited.ol, &mine);

  // A null OVERLAPPED is allowed in a posted completion, so a caller must look at the result, not
  // at ol, to tell this from a timeout.
  ASSERT_TRUE(PostQueuedCompletionStatus(*port, 0, 9, nullptr).has_value());
  const Done early = Wait(*port, 0);
  ASSERT_TRUE(early.result.has_value());
  EXPECT_EQ(early.key, 9u);
  // A completion is handed out once.
  EXPECT_EQ(CodeOf(Wait(*port, 0).result.error()), WAIT_TIMEOUT);

  ASSERT_TRUE(CloseHandle(*port).has_value());
  EXPECT_EQ(CodeOf(PostQueuedCompletionStatus(*port, 0, 0, nullptr).error()), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceTest, CompletionPortAssociation) {
  const HANDLE a = OpenData(FILE_FLAG_OVERLAPPED);
  const HANDLE b = OpenData(FILE_FLAG_OVERLAPPED);
  AddFilter(a, kIcmp4);
  AddFilter(b, kIcmp6);
  auto port = CreateIoCompletionPort(a, 0, 1, 0);
  ASSERT_TRUE(port.has_value());
  Track(*port);
  // A device handle can be bound to a port only once, even with the same key.
  EXPECT_EQ(CodeOf(CreateIoCompletionPort(a, 0, 1, 0).error()), ERROR_INVALID_PARAMETER);
  auto same = CreateIoCompletionPort(b, *port, 2, 0);  // a second file on the same port
  ASSERT_TRUE(same.has_value());
  // Joining an existing port returns that same handle, so it is not tracked a second time.
  EXPECT_EQ(*same, *port);
  EXPECT_EQ(CodeOf(CreateIoCompletionPort(b, 0x999, 2, 0).error()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CodeOf(CreateIoCompletionPort(0x999, 0, 2, 0).error()), ERROR_INVALID_HANDLE);

  ReadBuffer& ra = *Bufs(1);
  ReadBuffer& rb = *Bufs(1);
  Post(a, ra);
  Post(b, rb);
  // Only the filter on b selects an ICMPv6 frame. Both handles share the port, so the key 2 is
  // what identifies the source; the read on a stays outstanding until TearDown.
  testing::InjectFrame(FromHex(testdata::kTimeExceededV6));
  Done d = Wait(*port, 1000);
  ASSERT_TRUE(d.result.has_value());
  EXPECT_EQ(d.key, 2u);
  EXPECT_EQ(d.ol, &rb.ol);
}

TEST_F(DeviceTest, WritesAreRecordedAndCanBeAnsweredByAHook) {
  const auto [src, port] = Capture({kIcmp4});
  const HANDLE sink = OpenData(0);
  const auto probe = FromHex(testdata::kUdpProbeV4);
  const auto answer = FromHex(testdata::kTimeExceededV4);
  int hooked = 0;
  // The hook runs inside WriteFile, before it returns, as the count checked below shows. It
  // captures locals by reference, so no write may follow the end of this test body.
  testing::SetWriteHook([&](std::span<const std::uint8_t> p) {
    ++hooked;
    if (p.size() == probe.size()) testing::InjectFrame(answer);
  });
  // Posted before the write, so that the answer injected by the hook completes a waiting read.
  ReadBuffer& b = *Bufs(1);
  Post(src, b);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(sink, probe, &written).has_value());
  EXPECT_EQ(written, probe.size());
  EXPECT_EQ(hooked, 1);
  Done d = Wait(port, 1000);
  ASSERT_TRUE(d.result.has_value());
  EXPECT_EQ(std::memcmp(b.data + kCaptureHeaderSize, answer.data(), answer.size()), 0);
  EXPECT_EQ(testing::TakeWrittenPackets(), (std::vector<std::vector<std::uint8_t>>{probe}));
  // Taking the written packets also empties the record.
  EXPECT_TRUE(testing::TakeWrittenPackets().empty());

  std::vector<std::uint8_t> longer = probe;
  // One byte more than the total length field in the IPv4 header states.
  longer.push_back(0);
  std::vector<std::uint8_t> version5 = probe;
  // The high half of the first byte is the IP version and the low half the header length in 32-bit
  // words. 0x55 changes the version to 5 and keeps the usual length of 5 words, or 20 bytes.
  version5[0] = 0x55;
  const auto v6 = FromHex(testdata::kUdpProbeV6);
  const struct {
    const char* what;
    std::vector<std::uint8_t> p;
  } bad[] = {
      {"empty", {}},
      {"shorter than an IPv4 header", {probe.begin(), probe.begin() + 19}},
      {"total length differs", longer},
      {"IP version 5", version5},
      {"IPv6 payload length differs", {v6.begin(), v6.end() - 1}},
  };
  for (const auto& c : bad) {
    auto r = WriteFile(sink, c.p, &written);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(CodeOf(r.error()), ERROR_INVALID_PARAMETER) << c.what;
  }
  EXPECT_TRUE(WriteFile(sink, v6, nullptr).has_value());
  // One call for the probe and one for the IPv6 packet: the five refused writes never reached the
  // hook.
  EXPECT_EQ(hooked, 2);
  EXPECT_EQ(CodeOf(WriteFile(0x4444, probe, &written).error()), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceTest, InjectedFailuresHitTheChosenCall) {
  const auto [h, port] = Capture({kIcmp4});
  ReadBuffer* b = Bufs(4);
  // The last argument is how many calls pass first: two reads are accepted, the third fails, and
  // the fourth works again.
  testing::FailCall(testing::Call::kReadFile, ERROR_NOT_ENOUGH_MEMORY, 2);
  Post(h, b[0]);
  Post(h, b[1]);
  auto third = ReadFile(h, b[2].data, &b[2].ol);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(CodeOf(third.error()), ERROR_NOT_ENOUGH_MEMORY);
  Post(h, b[3]);
  EXPECT_EQ(testing::OutstandingReads(h), 3);
  // The failed call is counted as well, while only three reads are outstanding.
  EXPECT_EQ(testing::CallCount(testing::Call::kReadFile), 4);
  EXPECT_EQ(testing::CallCount(testing::Call::kCreateFileW), 1);
}

// Handles opened, filled and torn down while packets keep arriving from another thread
// and a reader drains completions: after cancel and close the buffers are freed at once,
// so any late write into them is a use after free (AddressSanitizer) and any unordered
// access a race (ThreadSanitizer).
TEST_F(DeviceTest, BuffersCanBeFreedRightAfterCancelAndCloseUnderTraffic) {
  constexpr int kCycles = 50;
  constexpr int kReads = 800;
  const auto answer = FromHex(testdata::kTimeExceededV4);
  std::atomic<bool> stop{false};
  std::atomic<long> injected{0};
  std::thread injector([&] {
    // A time limit beside the stop flag, so that the thread cannot run without end.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      injected += testing::InjectFrame(answer);
      std::this_thread::yield();
    }
  });
  long delivered = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // Opened without Track because each cycle closes its own handles; TearDown's handle count then
    // covers all cycles.
    auto h = CreateFileW(kVexilDataDevicePath, kDataAccess, kDataShare, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(h.has_value());
    AddFilter(*h, kIcmp4);
    auto port = CreateIoCompletionPort(*h, 0, 0, 0);
    ASSERT_TRUE(port.has_value());
    auto bufs = std::make_unique<ReadBuffer[]>(kReads);
    for (int i = 0; i < kReads; ++i) {
      bufs[i] = ReadBuffer{};
      auto r = ReadFile(*h, bufs[i].data, &bufs[i].ol);
      // The filter is already active, so packets may be waiting and a read can finish at once
      // instead of pending.
      ASSERT_TRUE(r.has_value() || CodeOf(r.error()) == ERROR_IO_PENDING);
    }
    // Read and re-post for a while, as a source does, then tear down.
    const auto until = std::chrono::steady_clock::now() + 5ms;
    while (std::chrono::steady_clock::now() < until) {
      Done d = Wait(*port, 1);
      // Nothing has been cancelled at this point, so a failed wait is a timeout and carries no
      // buffer to look at.
      if (!d.result) continue;
      auto* rb = reinterpret_cast<ReadBuffer*>(d.ol);
      ASSERT_EQ(LE(rb->data, 4), kCaptureMagic);
      ++delivered;
      // Re-posting is allowed only after the completion was taken: until then the buffer belongs
      // to the device, and an outstanding OVERLAPPED is refused.
      auto r = ReadFile(*h, rb->data, &rb->ol);
      ASSERT_TRUE(r.has_value() || CodeOf(r.error()) == ERROR_IO_PENDING);
    }
    // Cancelling fails when no read is outstanding, which can happen if traffic has completed them
    // all, so that case is accepted too.
    ASSERT_TRUE(CancelIoEx(*h, nullptr).has_value() || testing::OutstandingReads(*h) == 0);
    ASSERT_TRUE(CloseHandle(*port).has_value());
    ASSERT_TRUE(CloseHandle(*h).has_value());
    // From here any write by the device would hit freed memory. Cancel and close must therefore
    // have ended all access to the buffers before they return.
    bufs.reset();
  }
  stop = true;
  injector.join();
  EXPECT_GT(injected.load(), 0);
  EXPECT_GT(delivered, 0);
}

// Several runs at once, each on its own handle and thread, with one shared injector.
TEST_F(DeviceTest, ManyHandlesAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kCycles = 8;
  constexpr int kReads = 64;
  const auto answer = FromHex(testdata::kTimeExceededV4);
  std::atomic<bool> stop{false};
  std::thread injector([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      testing::InjectFrame(answer);
      std::this_thread::yield();
    }
  });
  // Threads count problems here instead of asserting, and the totals are checked once after all of
  // them are joined.
  std::atomic<int> failures{0};
  std::atomic<long> delivered{0};
  std::vector<std::thread> runs;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    runs.emplace_back([&, t] {
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        auto h = CreateFileW(kVexilDataDevicePath, kDataAccess, kDataShare, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED);
        if (!h) {
          ++failures;
          return;
        }
        std::uint8_t out[8];
        auto rec = Encode(kIcmp4);
        if (!DeviceIoControl(*h, kIoctlSetDataFilter, rec, out, nullptr)) ++failures;
        // The thread number serves as the key, so a completion that strays to another thread's
        // port is noticed below.
        auto port = CreateIoCompletionPort(*h, 0, static_cast<std::uintptr_t>(t), 0);
        if (!port) ++failures;
        auto bufs = std::make_unique<ReadBuffer[]>(kReads);
        for (int i = 0; i < kReads; ++i) {
          auto r = ReadFile(*h, bufs[i].data, &bufs[i].ol);
          if (!r && CodeOf(r.error()) != ERROR_IO_PENDING) ++failures;
        }
        // At most 50 waits of 2 ms, so waiting adds about 100 ms to a cycle at worst.
        for (int n = 0; n < 50; ++n) {
          Done d = Wait(*port, 2);
          if (!d.result) continue;
          if (d.key != static_cast<std::uintptr_t>(t)) ++failures;
          auto* rb = reinterpret_cast<ReadBuffer*>(d.ol);
          if (std::memcmp(rb->data + kCaptureHeaderSize, answer.data(), answer.size()) != 0) {
            ++failures;
          }
          ++delivered;
          (void)ReadFile(*h, rb->data, &rb->ol);
        }
        (void)CancelIoEx(*h, nullptr);
        // Both closes come before bufs goes out of scope at the end of the cycle, so the device
        // has let go of the buffers when they are freed.
        if (!CloseHandle(*port) || !CloseHandle(*h)) ++failures;
      }
    });
  }
  // The runs are joined before the injector is told to stop, so traffic continues through their
  // last teardown.
  for (auto& r : runs) r.join();
  stop = true;
  injector.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(delivered.load(), 0);
}

}  // namespace
}  // namespace trelvik::platform
