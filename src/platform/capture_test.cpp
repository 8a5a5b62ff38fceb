// The stand-in driver's real capture (packet socket, kernel filter, capture thread) and
// raw writes, on loopback only. Skipped without the right to open packet sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "platform/filter_testutil.h"
#include "platform/testing.h"
#include "platform/timestamps.h"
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

struct ReadBuffer {
  OVERLAPPED ol;
  std::uint8_t data[kReadSize];
};

std::uint64_t LE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A UDP socket bound to an ephemeral loopback port, which keeps the kernel from
// answering the test's datagrams with port-unreachable messages.
struct Receiver {
  UniqueFd fd;
  std::uint16_t port = 0;
  sockaddr_in addr{};
};

Receiver Bind() {
  Receiver r;
  r.fd.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  r.addr.sin_family = AF_INET;
  r.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(r.fd.Get(), reinterpret_cast<sockaddr*>(&r.addr), sizeof r.addr);
  socklen_t len = sizeof r.addr;
  getsockname(r.fd.Get(), reinterpret_cast<sockaddr*>(&r.addr), &len);
  r.port = ntohs(r.addr.sin_port);
  return r;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Reset();  // network mode on
    testing::SetServiceState(SERVICE_RUNNING);
    UniqueFd probe(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.Valid()) GTEST_SKIP() << "no packet sockets here (needs CAP_NET_RAW)";
    rx_ = Bind();
    ASSERT_NE(rx_.port, 0);
    filter_ = Rec{
        .af = kAfInet, .local = testutil::V4("127.0.0.1"), .localPort = rx_.port, .protocol = 17};
  }
  void TearDown() override { testing::Reset(); }

  // Opens a capture handle with the test's filter and `reads` posted reads into `bufs`.
  std::pair<HANDLE, HANDLE> Open(ReadBuffer* bufs, int reads) {
    auto h = CreateFileW(kVexilDataDevicePath, kDataAccess, kDataShare, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED);
    EXPECT_TRUE(h.has_value());
    auto port = CreateIoCompletionPort(*h, 0, 0, 0);
    EXPECT_TRUE(port.has_value());
    for (int i = 0; i < reads; ++i) (void)ReadFile(*h, bufs[i].data, &bufs[i].ol);
    std::uint8_t out[8];
    auto r = DeviceIoControl(*h, kIoctlSetDataFilter, Encode(filter_), out, nullptr);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return {*h, *port};
  }
  void Send(const char* payload) {
    sendto(tx_.Get(), payload, std::strlen(payload), 0,
           reinterpret_cast<const sockaddr*>(&rx_.addr), sizeof rx_.addr);
  }

  Receiver rx_;
  UniqueFd tx_{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  Rec filter_;
};

TEST_F(CaptureTest, LoopbackPacketsArriveOnceAndWritesLeaveAsBuilt) {
  auto bufs = std::make_unique<ReadBuffer[]>(64);
  const auto [h, port] = Open(bufs.get(), 64);
  constexpr int kDatagrams = 20;
  for (int i = 0; i < kDatagrams; ++i) Send("platform-capture");

  // One raw UDP packet written through a sink handle, to the same port.
  std::vector<std::uint8_t> raw(20 + 8 + 4, 0);
  raw[0] = 0x45;
  raw[3] = static_cast<std::uint8_t>(raw.size());
  raw[8] = 64;
  raw[9] = 17;
  inet_pton(AF_INET, "127.0.0.1", &raw[12]);
  inet_pton(AF_INET, "127.0.0.1", &raw[16]);
  raw[20] = 0x9C;  // source port 40000
  raw[21] = 0x40;
  raw[22] = static_cast<std::uint8_t>(rx_.port >> 8);
  raw[23] = static_cast<std::uint8_t>(rx_.port);
  raw[25] = 12;  // UDP length; checksum 0 (none)
  std::memcpy(&raw[28], "RAW!", 4);
  auto sink = CreateFileW(kVexilDataDevicePath, kDataAccess, kDataShare, OPEN_EXISTING, 0);
  ASSERT_TRUE(sink.has_value());
  // The stamped write says when the packet left: within the call, and no later than
  // the kernel's receive stamp of the same packet coming back in on loopback (the
  // capture time below).
  SteadyTime sent;
  const SteadyTime before = Clock::now();
  ASSERT_TRUE(WriteFileStamped(*sink, raw, nullptr, &sent).has_value());
  const SteadyTime after = Clock::now();
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);
  ASSERT_TRUE(CloseHandle(*sink).has_value());

  const unsigned lo = if_nametoindex("lo");
  int plain = 0, written = 0;
  const auto deadline = Clock::now() + 2s;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    DWORD bytes;
    std::uintptr_t key;
    OVERLAPPED* ol;
    if (!GetQueuedCompletionStatus(port, &bytes, &key, &ol, static_cast<DWORD>(left.count()))) {
      break;
    }
    auto* b = reinterpret_cast<ReadBuffer*>(ol);
    EXPECT_EQ(b->data[28], kDirectionInbound);
    EXPECT_EQ(LE(b->data + 24, 4), lo);
    const std::uint8_t* payload = b->data + kCaptureHeaderSize + 28;
    if (std::memcmp(payload, "RAW!", 4) == 0) {
      ++written;
      const std::uint64_t ns = LE(b->data + 16, 8);
      const auto captured = SteadyFromRealtime(
          timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)});
      ASSERT_TRUE(captured.has_value());
      EXPECT_GE(*captured, sent);
    } else if (std::memcmp(payload, "platform-capture", 16) == 0) {
      ++plain;
    } else {
      ADD_FAILURE() << "unexpected packet";
    }
    if (plain + written == kDatagrams + 1) {
      // Everything arrived; a short wait shows no second copies follow.
      const auto more = GetQueuedCompletionStatus(port, &bytes, &key, &ol, 200);
      EXPECT_FALSE(more.has_value()) << "a packet was delivered twice";
      break;
    }
  }
  EXPECT_EQ(plain, kDatagrams);
  EXPECT_EQ(written, 1);
  char got[64];
  int received = 0;
  for (int i = 0; i < kDatagrams + 1; ++i) {
    if (recv(rx_.fd.Get(), got, sizeof got, 0) > 0) ++received;
  }
  EXPECT_EQ(received, kDatagrams + 1);  // the host stack saw every packet too

  (void)CancelIoEx(h, nullptr);
  ASSERT_TRUE(CloseHandle(port).has_value());
  ASSERT_TRUE(CloseHandle(h).has_value());
}

// The capture thread keeps filling reads until the handle closes; buffers freed right
// after cancel and close must never be written again.
TEST_F(CaptureTest, HandlesCloseCleanlyWhileTrafficFlows) {
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const auto until = Clock::now() + 60s;
    while (!stop.load() && Clock::now() < until) {
      Send("flood");
      char sink[16];
      while (recv(rx_.fd.Get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      std::this_thread::sleep_for(50us);
    }
  });
  long delivered = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    auto bufs = std::make_unique<ReadBuffer[]>(800);
    const auto [h, port] = Open(bufs.get(), 800);
    const auto until = Clock::now() + 10ms;
    while (Clock::now() < until) {
      DWORD bytes;
      std::uintptr_t key;
      OVERLAPPED* ol;
      if (!GetQueuedCompletionStatus(port, &bytes, &key, &ol, 1)) continue;
      auto* b = reinterpret_cast<ReadBuffer*>(ol);
      ASSERT_EQ(LE(b->data, 4), kCaptureMagic);
      ++delivered;
      (void)ReadFile(h, b->data, &b->ol);
    }
    (void)CancelIoEx(h, nullptr);
    ASSERT_TRUE(CloseHandle(port).has_value());
    ASSERT_TRUE(CloseHandle(h).has_value());
    bufs.reset();
  }
  stop = true;
  sender.join();
  EXPECT_GT(delivered, 0);
}

}  // namespace
}  // namespace trelvik::platform
