// The handshake tap: which captured packets are an attempt's SYN or SYN-ACK (a table over
// frames captured in the lab), and the tap on the real kernel over loopback.
#include "winconn/handshake_tap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"
#include "platform/timestamps.h"
#include "winconn/testing/fake_platform.h"
#include "winconn/winconn.h"

namespace trelvik::winconn {
namespace {

using namespace std::chrono_literals;
using testing::FromHex;

// Captured in the lab's client namespace (tcpdump -x on its link): a SYN from
// 198.18.1.1:39606 to 198.18.5.2:443 and the target's SYN-ACK.
const std::vector<uint8_t> kSyn = FromHex(
    "4500003c8efd400040061997c6120101c61205029ab601bbe096f38000000000a002faf092560000020405b40402"
    "080a49d9ed13000000000103030a");
const std::vector<uint8_t> kSynAck = FromHex(
    "4500003c000040003c06ac94c6120502c612010101bb9ab6c69f0d9fe096f381a012fe8892560000020405b40402"
    "080a8e56ee9949d9ed130103030a");
const std::array<uint8_t, 4> kLocal{198, 18, 1, 1};
const std::array<uint8_t, 4> kTarget{198, 18, 5, 2};
constexpr uint16_t kPort = 443;

std::vector<uint8_t> with(std::vector<uint8_t> frame, size_t at, std::vector<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), frame.begin() + static_cast<std::ptrdiff_t>(at));
  return frame;
}

TEST(ClassifyTapPacketTest, Table) {
  using Kind = TapEvent::Kind;
  // The SYN with 4 bytes of IP options (NOPs) before its TCP header.
  std::vector<uint8_t> withOptions(kSyn.begin(), kSyn.begin() + 20);
  withOptions[0] = 0x46;
  withOptions.insert(withOptions.end(), {1, 1, 1, 1});
  withOptions.insert(withOptions.end(), kSyn.begin() + 20, kSyn.end());
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    std::optional<Kind> kind;  // nothing: not the tap's
    uint16_t port = 39606;
  };
  const std::vector<Case> cases = {
      {"syn", kSyn, Kind::kSyn},
      {"syn-ack", kSynAck, Kind::kSynAck},
      {"syn with ip options", withOptions, Kind::kSyn},
      {"syn to another port", with(kSyn, 22, {0x01, 0xbc}), std::nullopt},
      {"syn from another host", with(kSyn, 15, {0x09}), std::nullopt},
      {"syn to another host", with(kSyn, 19, {0x09}), std::nullopt},
      {"syn-ack from another port", with(kSynAck, 20, {0x01, 0xbc}), std::nullopt},
      {"syn-ack to another host", with(kSynAck, 19, {0x09}), std::nullopt},
      {"syn-ack from another host", with(kSynAck, 15, {0x09}), std::nullopt},
      {"the handshake's ack", with(kSyn, 33, {0x10}), std::nullopt},
      {"the target's reset", with(kSynAck, 33, {0x14}), std::nullopt},
      {"a later fragment", with(kSyn, 6, {0x00, 0x02}), std::nullopt},
      {"udp", with(kSyn, 9, {17}), std::nullopt},
      {"ipv6 version", with(kSyn, 0, {0x65}), std::nullopt},
      {"header length below 20", with(kSyn, 0, {0x44}), std::nullopt},
      {"cut before the flags", std::vector<uint8_t>(kSyn.begin(), kSyn.begin() + 33), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ClassifyTapPacket(c.packet, kLocal, kTarget, kPort);
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->What, *c.kind);
    EXPECT_EQ(got->Port, c.port);
  }
}

// A packet the kernel captured before stamping was on for the host is stamped when it is
// read, and that gives no stamp. A Unix datagram socket does the same with a datagram
// queued before its reader asked for stamps, so it carries the captured frames here.
TEST(HandshakeTapStampsTest, AStampTakenByTheReadIsNotThePacketsTime) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd reader(pair[0]);
  UniqueFd writer(pair[1]);
  const SteadyTime before = std::chrono::steady_clock::now();
  for (const auto* frame : {&kSyn, &kSynAck}) {
    ASSERT_EQ(::send(writer.Get(), frame->data(), frame->size(), 0),
              static_cast<ssize_t>(frame->size()));
  }
  const int on = 1;
  ASSERT_EQ(::setsockopt(reader.Get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
  HandshakeTap tap = HandshakeTap::Adopt(std::move(reader), kLocal, kTarget, kPort);
  const HandshakeStamps got = tap.Take(39606, before);
  EXPECT_FALSE(got.Syn);
  EXPECT_FALSE(got.SynAck);
}

// Waits (up to about a second) until the kernel stamps frames on arrival: it turns that on
// from a work item after the first socket asks, and on a busy host the work can run after
// a test's first packets. True once a datagram over loopback carries a stamp from before
// it was read.
bool arrivalStampsOn() {
  UniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  UniqueFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  const int on = 1;
  if (::bind(rx.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(rx.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::setsockopt(rx.Get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return false;
  }
  for (int i = 0; i < 1000; ++i) {
    const uint8_t byte = 0;
    if (::sendto(tx.Get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 1) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
    timespec readStart{};
    ::clock_gettime(CLOCK_REALTIME, &readStart);
    alignas(cmsghdr) std::array<uint8_t, 256> control{};
    uint8_t got = 0;
    iovec iov{&got, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    if (::recvmsg(rx.Get(), &msg, 0) != 1) return false;
    const auto stamp = platform::RealtimeStampOf(msg);
    if (stamp && (stamp->tv_sec < readStart.tv_sec ||
                  (stamp->tv_sec == readStart.tv_sec && stamp->tv_nsec < readStart.tv_nsec))) {
      return true;
    }
  }
  return false;
}

// A listener on loopback and a tap on its handshakes; the tests skip where packet sockets
// are out of reach.
class HandshakeTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener_.Get(), 4), 0);
    ASSERT_EQ(::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
    auto tap = HandshakeTap::Open(kLoopback, kLoopback, port_);
    if (!tap) GTEST_SKIP() << "no packet sockets here: " << tap.error().Message();
    tap_.emplace(std::move(*tap));
    ASSERT_TRUE(arrivalStampsOn());
  }

  // One connection attempt to the listener, with `tap` in use or none.
  Result<Hop> attempt(Conn& conn, HandshakeTap* tap = nullptr) {
    conn.UseTap(tap);
    return conn.GetHop(2s, IPAddr::V4(127, 0, 0, 1).AsSlice(), port_);
  }

  // The local port of an attempt's socket.
  static uint16_t portOf(const Conn& conn) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(conn.Socket.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
  }

  static constexpr std::array<uint8_t, 4> kLoopback{127, 0, 0, 1};
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::optional<HandshakeTap> tap_;
};

// The real kernel: the tap sees an attempt's SYN and SYN-ACK once each, stamped between
// the clock reads around the attempt, and only for the port asked about.
TEST_F(HandshakeTapTest, SeesTheAttemptsOwnHandshakeOnLoopback) {
  auto first = NewConn();
  auto second = NewConn();
  ASSERT_TRUE(first && second);
  const SteadyTime before = std::chrono::steady_clock::now();
  ASSERT_TRUE(attempt(*first));
  ASSERT_TRUE(attempt(*second));
  const SteadyTime after = std::chrono::steady_clock::now();

  const HandshakeStamps got = tap_->Take(portOf(*first), before);
  ASSERT_TRUE(got.Syn);
  ASSERT_TRUE(got.SynAck);
  EXPECT_GE(*got.Syn, before);
  EXPECT_GE(*got.SynAck, *got.Syn);
  EXPECT_LE(*got.SynAck, after);
  // The second attempt's packets were read and dropped with the first's.
  const HandshakeStamps rest = tap_->Take(portOf(*second), before);
  EXPECT_FALSE(rest.Syn);
  EXPECT_FALSE(rest.SynAck);
}

// Stamps from before the attempt began are another attempt's: a port can come back to
// the next attempt when the one before it went unanswered and was never read.
TEST_F(HandshakeTapTest, StampsBeforeTheAttemptAreNotItsOwn) {
  auto conn = NewConn();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(attempt(*conn));
  const HandshakeStamps got = tap_->Take(portOf(*conn), std::chrono::steady_clock::now());
  EXPECT_FALSE(got.Syn);
  EXPECT_FALSE(got.SynAck);
}

// A connection with a tap is timed on it: its send time is the SYN's stamp, which comes
// after the clock read before connect, and the answer is the SYN-ACK's.
TEST_F(HandshakeTapTest, AConnWithATapIsTimedOnTheWire) {
  for (HandshakeTap* used : {static_cast<HandshakeTap*>(nullptr), &*tap_}) {
    SCOPED_TRACE(used ? "with the tap" : "without");
    auto conn = NewConn();
    ASSERT_TRUE(conn);
    const SteadyTime before = std::chrono::steady_clock::now();
    auto hop = attempt(*conn, used);
    const SteadyTime after = std::chrono::steady_clock::now();
    ASSERT_TRUE(hop) << hop.error().Message();
    EXPECT_EQ(hop->IP, (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_GE(hop->Sent, before);
    EXPECT_GT(hop->At, hop->Sent);
    EXPECT_LE(hop->At, after);
    // The tap's queue held nothing else of this attempt: it was read by the hop.
    if (used != nullptr) {
      EXPECT_FALSE(tap_->Take(portOf(*conn), before).Syn);
    }
  }
}

}  // namespace
}  // namespace trelvik::winconn
