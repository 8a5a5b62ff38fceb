// The stand-in driver on the lab's real path: probes written through a data handle leave
// as built, and capture handles see exactly the traffic their filters select. Runs in
// the lab's client namespace (lab/run-in-client); other programs may use the lab at the
// same time, so every assertion looks only at this process's own probes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/filter_testutil.h"
#include "platform/testing.h"
#include "platform/win32.h"

namespace trelvik::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::Encode;
using testutil::Rec;

constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kDataShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr std::size_t kReadSize = 150;
constexpr std::size_t kPacket = kCaptureHeaderSize;  // where the packet starts in a read

// ol must stay the first member: the completion port hands back an OVERLAPPED pointer, and Next
// casts it to the ReadBuffer around it. The buffer must not move while its read is pending.
struct ReadBuffer {
  OVERLAPPED ol;
  std::uint8_t data[kReadSize];
};

// An unset variable and an empty one look the same to the caller; building a string from the null
// pointer would be undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts. The
// words 0x4500 and 0xC000 add up to 0x10500, fold to 0x0501 and give 0xFAFE. A nonzero sum lets
// the caller count data outside the buffer, such as a pseudo header.
std::uint16_t Checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n % 2 != 0) sum += std::uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Network order: 443 becomes 01 BB.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// A UDP probe with 4 payload bytes. IPv4: `tag` is the IP identification. IPv6: the
// flow label, which the router quotes back within the first 78 bytes of its answer.
std::vector<std::uint8_t> UdpProbe(bool v4, const std::string& src, const std::string& dst,
                                   std::uint16_t sport, std::uint16_t dport, std::uint8_t ttl,
                                   std::uint32_t tag) {
  // The whole packet is 20 + 8 + 4 = 32 bytes for IPv4 and 40 + 8 + 4 = 52 for IPv6.
  const std::size_t ipLen = v4 ? 20 : 40;
  std::vector<std::uint8_t> p(ipLen + 8 + 4, 0);
  std::uint8_t* udp = p.data() + ipLen;
  Put16(udp, sport);
  Put16(udp + 2, dport);
  // The UDP length covers its own 8-byte header and the 4 payload bytes.
  Put16(udp + 4, 12);
  std::memcpy(udp + 8, "PLAT", 4);
  // The UDP checksum stays zero in this branch, which in IPv4 means that none was computed. IPv6
  // requires one, so the other branch fills it in.
  if (v4) {
    p[0] = 0x45;
    Put16(&p[2], static_cast<std::uint16_t>(p.size()));
    // The identification field has 16 bits, so a larger tag loses its upper part and would not
    // match the quoted one.
    Put16(&p[4], static_cast<std::uint16_t>(tag));
    p[8] = ttl;
    p[9] = 17;
    inet_pton(AF_INET, src.c_str(), &p[12]);
    inet_pton(AF_INET, dst.c_str(), &p[16]);
    // Has to come last, with the checksum field still zero, because it covers all the header
    // fields set above.
    Put16(&p[10], Checksum(p.data(), 20));
  } else {
    p[0] = 0x60;
    // The flow label has 20 bits: the top four go here, the other 16 into the next two bytes. Tag
    // 0x5123 gives 00 51 23.
    p[1] = static_cast<std::uint8_t>((tag >> 16) & 0x0F);
    Put16(&p[2], static_cast<std::uint16_t>(tag));
    // Unlike the IPv4 total length, this one leaves out the 40-byte header.
    Put16(&p[4], 12);
    p[6] = 17;
    p[7] = ttl;
    inet_pton(AF_INET6, src.c_str(), &p[8]);
    inet_pton(AF_INET6, dst.c_str(), &p[24]);
    // The pseudo header starts with the UDP length and the protocol number 17; the loop then adds
    // both addresses, which fill bytes 8 to 39.
    std::uint32_t pseudo = 12 + 17;
    for (std::size_t i = 8; i < 40; i += 2) pseudo += (std::uint32_t{p[i]} << 8) | p[i + 1];
    std::uint16_t sum = Checksum(udp, 12, pseudo);
    // A computed zero is sent as 0xFFFF, since zero in this field would mean that there is no
    // checksum.
    Put16(udp + 6, sum == 0 ? 0xFFFF : sum);
  }
  return p;
}

// The tag of our probe quoted in a time-exceeded answer from `hop`, if it is one.
std::optional<std::uint32_t> QuotedTag(bool v4, const std::uint8_t* pkt, std::size_t len,
                                       const std::string& hop) {
  std::uint8_t want[16];
  if (v4) {
    // 56 bytes are the outer IP header (20), the ICMP header (8), the quoted IP header (20) and
    // the quoted UDP header (8). Protocol 1 with type 11 is ICMP time exceeded. The offsets fit an
    // outer header without options.
    if (len < 56 || pkt[9] != 1 || pkt[20] != 11) return std::nullopt;
    inet_pton(AF_INET, hop.c_str(), want);
    if (std::memcmp(pkt + 12, want, 4) != 0) return std::nullopt;
    const std::uint8_t* quoted = pkt + 28;
    // Other programs' probes can expire at the same router, so quoted packets that are not UDP are
    // left out.
    if (quoted[9] != 17) return std::nullopt;
    return (std::uint32_t{quoted[4]} << 8) | quoted[5];
  }
  // 40 bytes of IPv6 header, 8 of ICMPv6, and the first 4 of the quoted header, which are enough
  // to hold the flow label. Next header 58 with type 3 is ICMPv6 time exceeded.
  if (len < 52 || pkt[6] != 58 || pkt[40] != 3) return std::nullopt;
  inet_pton(AF_INET6, hop.c_str(), want);
  if (std::memcmp(pkt + 8, want, 16) != 0) return std::nullopt;
  const std::uint8_t* quoted = pkt + 48;
  return ((std::uint32_t{quoted[1]} & 0x0F) << 16) | (std::uint32_t{quoted[2]} << 8) | quoted[3];
}

// Reads n bytes, lowest first, by walking down from the last one: BB 01 gives 0x1BB. n may be at
// most 8. The capture header's numbers are stored this way, while the packet behind it is in
// network order.
std::uint64_t LE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One capture handle as a packet source keeps it: a port and `reads` posted buffers.
class Capture {
 public:
  // Opens the handle, ties it to a new completion port, posts the reads and then adds the filters,
  // so buffers are already waiting when traffic starts to match.
  Capture(std::initializer_list<Rec> filters, int reads)
      : bufs_(std::make_unique<ReadBuffer[]>(reads)) {
    auto h = CreateFileW(kVexilDataDevicePath, kDataAccess, kDataShare, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED);
    // EXPECT is used because a fatal assertion cannot return out of a constructor; the plain
    // return below stops the setup instead.
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Message());
    if (!h) return;
    h_ = *h;
    auto port = CreateIoCompletionPort(h_, 0, 0, 0);
    EXPECT_TRUE(port.has_value());
    port_ = port.value_or(0);
    for (int i = 0; i < reads; ++i) Repost(&bufs_[i]);
    for (const Rec& r : filters) {
      std::uint8_t out[8];
      auto res = DeviceIoControl(h_, kIoctlSetDataFilter, Encode(r), out, nullptr);
      EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    }
  }
  // Pending reads are cancelled before the handles close. bufs_ is a member and so is freed after
  // this body has run, which keeps the memory valid during the cancelling.
  ~Capture() {
    (void)CancelIoEx(h_, nullptr);
    (void)CloseHandle(port_);
    (void)CloseHandle(h_);
  }
  // The next completed read before `deadline`, or null.
  ReadBuffer* Next(Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Must come before the cast to DWORD below, where a negative remainder would turn into a
      // huge timeout. Less than one millisecond left also counts as expired.
      if (left.count() <= 0) return nullptr;
      DWORD bytes = 0;
      std::uintptr_t key = 0;
      OVERLAPPED* ol = nullptr;
      auto r =
          GetQueuedCompletionStatus(port_, &bytes, &key, &ol, static_cast<DWORD>(left.count()));
      if (r) {
        auto* b = reinterpret_cast<ReadBuffer*>(ol);
        // The length at offset 8 of the capture header must account for everything behind the
        // header.
        EXPECT_EQ(bytes, kCaptureHeaderSize + LE(b->data + 8, 4));
        return b;
      }
      // Running out of time is a normal outcome that the caller judges; a different error marks
      // the test as failed, and null is returned in both cases.
      EXPECT_EQ(CodeOf(r.error()), WAIT_TIMEOUT) << r.error().Message();
      return nullptr;
    }
  }
  // Hands the buffer back for another read, so the caller must be done with its contents. Success
  // at once and ERROR_IO_PENDING are both accepted, and the data is picked up through Next either
  // way.
  void Repost(ReadBuffer* b) {
    auto r = ReadFile(h_, b->data, &b->ol);
    if (!r) {
      EXPECT_EQ(CodeOf(r.error()), ERROR_IO_PENDING) << r.error().Message();
    }
  }
  HANDLE handle() const { return h_; }

 private:
  std::unique_ptr<ReadBuffer[]> bufs_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
  HANDLE port_ = INVALID_HANDLE_VALUE;
};

class PlatformLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp and the test body does not run, but googletest still calls TearDown.
    if (Env("TRV_LAB_TARGET4").empty()) GTEST_SKIP() << "not inside the lab (lab/run-in-client)";
    testing::Reset();
    // Start the driver the way a program does: through the service manager.
    auto mgr = OpenSCManagerW(SC_MANAGER_CONNECT);
    ASSERT_TRUE(mgr.has_value());
    auto svc = OpenServiceW(*mgr, kVexilServiceName, SERVICE_START | SERVICE_QUERY_STATUS);
    ASSERT_TRUE(svc.has_value());
    ASSERT_TRUE(StartServiceW(*svc, {}).has_value());
    EXPECT_EQ(QueryServiceStatus(*svc)->dwCurrentState, SERVICE_RUNNING);
    (void)CloseServiceHandle(*svc);
    (void)CloseServiceHandle(*mgr);
    // Opened without FILE_FLAG_OVERLAPPED, so WriteFile finishes before it returns and Write can
    // check the byte count straight away.
    auto sink = CreateFileW(kVexilDataDevicePath, kDataAccess, kDataShare, OPEN_EXISTING, 0);
    ASSERT_TRUE(sink.has_value());
    sink_ = *sink;
    // Takes the source port from the process id, to keep runs going on at the same time apart: pid
    // 23456 gives 40000 + 3456 = 43456. The range is 40000 to 59999.
    sport_ = static_cast<std::uint16_t>(40000 + getpid() % 20000);
  }
  void TearDown() override {
    // sink_ is still invalid when SetUp skipped or failed before opening it.
    if (sink_ != INVALID_HANDLE_VALUE) (void)CloseHandle(sink_);
    testing::Reset();
  }
  // A failed ASSERT here returns from this helper and not from the test that called it.
  void Write(const std::vector<std::uint8_t>& p) {
    DWORD written = 0;
    auto r = WriteFile(sink_, p, &written);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(written, p.size());
  }

  HANDLE sink_ = INVALID_HANDLE_VALUE;
  std::uint16_t sport_ = 0;
};

// Sends one probe that expires at the first router and watches it with three captures: one for
// ICMP of both families, one for the probe's own UDP flow, and one for a TCP flow between the same
// addresses that must stay silent.
TEST_F(PlatformLabTest, FiltersSelectTheAnswerToAProbeAndNothingElse) {
  const std::uint16_t dport = static_cast<std::uint16_t>(std::stoi(Env("TRV_LAB_CLOSED_UDP")));
  const unsigned clientIf = if_nametoindex(Env("TRV_LAB_CLIENT_IF").c_str());
  ASSERT_NE(clientIf, 0u);
  for (const bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    const std::string client = Env(v4 ? "TRV_LAB_CLIENT4" : "TRV_LAB_CLIENT6");
    const std::string target = Env(v4 ? "TRV_LAB_TARGET4" : "TRV_LAB_TARGET6");
    const std::string hop1 = Env(v4 ? "TRV_LAB_HOP1_4" : "TRV_LAB_HOP1_6");
    const Rec end{.af = v4 ? kAfInet : kAfInet6,
                  .local = v4 ? testutil::V4(client.c_str()) : testutil::V6(client.c_str()),
                  .remote = v4 ? testutil::V4(target.c_str()) : testutil::V6(target.c_str())};
    // Shares both addresses with the probe, so just the protocol and the ports can keep the probe
    // out of this capture.
    Rec tcpOther = end;
    tcpOther.protocol = 6;
    tcpOther.localPort = 1;
    tcpOther.remotePort = 443;
    Rec udpOut = end;
    udpOut.protocol = 17;
    udpOut.localPort = sport_;
    udpOut.remotePort = dport;

    // These filters name no addresses, so other programs' ICMP arrives here too; the 64 reads
    // leave room for it.
    Capture icmp({{.af = kAfInet, .protocol = 1}, {.af = kAfInet6, .protocol = 58}}, 64);
    Capture tcp({tcpOther}, 8);
    Capture udp({udpOut}, 8);
    // Stays between 0x5000 and 0x5FFF, which fits the 16-bit IPv4 identification and the 20-bit
    // flow label alike.
    const std::uint32_t tag = 0x5000u + static_cast<std::uint32_t>(getpid() % 0x1000);
    const auto probe = UdpProbe(v4, client, target, sport_, dport, 1, tag);
    Write(probe);

    // The router's answer, inbound on the client's lab interface.
    const auto deadline = Clock::now() + 3s;
    ReadBuffer* answer = nullptr;
    // One deadline covers the whole loop, so a stream of foreign packets cannot stretch the wait.
    while (ReadBuffer* b = icmp.Next(deadline)) {
      // An empty optional does not equal a number, so packets that are not our answer go back into
      // the pool.
      if (QuotedTag(v4, b->data + kPacket, LE(b->data + 8, 4), hop1) == tag) {
        answer = b;
        break;
      }
      icmp.Repost(b);
    }
    ASSERT_NE(answer, nullptr) << "no time-exceeded answer to the probe";
    EXPECT_EQ(answer->data[28], kDirectionInbound);
    // These are the family numbers of Windows; Linux has 10 for AF_INET6, so the local constant
    // would not match.
    EXPECT_EQ(answer->data[29], v4 ? 2 : 23);
    EXPECT_EQ(LE(answer->data + 24, 4), clientIf);
    EXPECT_EQ(LE(answer->data + 32, 4), v4 ? 0u : 1u);

    // The probe itself, outbound, seen once and unchanged.
    ReadBuffer* out = udp.Next(Clock::now() + 1s);
    ASSERT_NE(out, nullptr) << "the written probe was not captured on its way out";
    EXPECT_EQ(out->data[28], kDirectionOutbound);
    ASSERT_EQ(LE(out->data + 8, 4), probe.size());
    // The kernel may fill in an IPv4 header checksum of its own; the rest is as written.
    EXPECT_EQ(std::memcmp(out->data + kPacket + 12, probe.data() + 12, probe.size() - 12), 0);
    // The other seven reads are still posted, so a second copy would have a buffer to land in.
    EXPECT_EQ(udp.Next(Clock::now() + 300ms), nullptr) << "the probe was delivered twice";

    EXPECT_EQ(tcp.Next(Clock::now() + 300ms), nullptr) << "a TCP filter saw other traffic";
  }
}

// Probes leave while nobody reads; the answers wait in the posted reads and, beyond
// those, in the capture socket's buffer, and all of them are collected afterwards.
class BurstTest : public PlatformLabTest, public ::testing::WithParamInterface<int> {};

// Writes the whole burst first, waits, and then ticks off the answers by tag until none is pending
// or the deadline passes. It also reports the CPU time spent per packet.
TEST_P(BurstTest, AnswersAreKeptWhileNobodyReads) {
  const int kProbes = GetParam();
  constexpr int kReads = 800;
  const std::string client = Env("TRV_LAB_CLIENT4");
  const std::string target = Env("TRV_LAB_TARGET4");
  const std::string hop1 = Env("TRV_LAB_HOP1_4");
  const std::uint16_t dport = static_cast<std::uint16_t>(std::stoi(Env("TRV_LAB_CLOSED_UDP")));
  Capture icmp({{.af = kAfInet, .protocol = 1}}, kReads);

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // A separate per-thread reading around the write loop lets the cost of writing be taken out of
  // the process total later.
  rusage writerBefore{};
  getrusage(RUSAGE_THREAD, &writerBefore);
  const auto start = Clock::now();
  // base is at most 32767, so adding up to 1499 stays below 65536 and the tags cannot wrap onto
  // one another.
  const std::uint16_t base = static_cast<std::uint16_t>((getpid() * 7919) & 0x7FFF);
  std::set<std::uint32_t> pending;
  for (int i = 0; i < kProbes; ++i) {
    const std::uint32_t tag = static_cast<std::uint16_t>(base + i);  // IP ids, all distinct
    pending.insert(tag);
    Write(UdpProbe(true, client, target, sport_, dport, 1, tag));
  }
  rusage writerAfter{};
  getrusage(RUSAGE_THREAD, &writerAfter);
  std::this_thread::sleep_for(1s);  // nobody reads

  int foreign = 0;
  const auto deadline = Clock::now() + 10s;
  while (!pending.empty()) {
    ReadBuffer* b = icmp.Next(deadline);
    if (b == nullptr) break;
    const auto tag = QuotedTag(true, b->data + kPacket, LE(b->data + 8, 4), hop1);
    // erase returns 0 for a tag that was already ticked off, so a repeated answer counts as
    // foreign and cannot hide a missing one.
    if (tag && pending.erase(*tag) == 1) {
      // ours
    } else {
      ++foreign;
    }
    // Keeps buffers available, so that packets still held in the socket's buffer can move up into
    // them.
    icmp.Repost(b);
  }
  const auto elapsed = Clock::now() - start;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(pending.empty()) << pending.size() << " of " << kProbes << " answers missing";

  auto us = [](const rusage& a, const rusage& b) {
    // Seconds and microseconds are joined into one double, so differences need no borrowing
    // between the two fields.
    auto t = [](const timeval& v) { return v.tv_sec * 1'000'000.0 + v.tv_usec; };
    return (t(b.ru_utime) - t(a.ru_utime)) + (t(b.ru_stime) - t(a.ru_stime));
  };
  const double cpuUs = us(before, after);
  const double writeUs = us(writerBefore, writerAfter);  // this thread's writes only
  // Answers found plus foreign packets: 1500 probes with 3 missing and 5 foreign make 1502.
  const int delivered = kProbes - static_cast<int>(pending.size()) + foreign;
  std::printf(
      "burst: %d probes written, %d packets delivered (%d foreign), %.0f ms wall; CPU %.0f us "
      "in all, of which %.0f us writing: %.1f us per delivered packet for capture and reading, "
      "%.1f us per written probe\n",
      kProbes, delivered, foreign, std::chrono::duration<double, std::milli>(elapsed).count(),
      cpuUs, writeUs, (cpuUs - writeUs) / delivered, writeUs / kProbes);
  // Puts the figure into the googletest report, so it can be compared between runs without reading
  // the printed line.
  RecordProperty("cpu_us_per_packet", std::to_string((cpuUs - writeUs) / delivered));
}

// With 800 posted reads, 500 answers fit into the reads alone, while 1500 leave about 700 to wait
// in the socket's buffer.
INSTANTIATE_TEST_SUITE_P(Sizes, BurstTest, ::testing::Values(500, 1500));

}  // namespace
}  // namespace trelvik::platform
