// The error queue of an ordinary socket on loopback: a datagram to a closed port draws the
// kernel's own port unreachable, which the queue reports with its sender, type and code,
// the payload it quotes and its receive stamp. Needs no privilege.
#include "packets/queued_errors.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

namespace trelvik::packets {
namespace {

// A local UDP port nobody listens on: bound, read, closed.
uint16_t closedPort(const IPAddr& loop) {
  auto fd = OpenErrorReportingSocket(loop.Is6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  EXPECT_TRUE(fd.has_value());
  sockaddr_storage ss{};
  socklen_t len = AddrPort(loop, 0).ToSockaddr(ss);
  EXPECT_EQ(::bind(fd->Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  len = sizeof ss;
  EXPECT_EQ(::getsockname(fd->Get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  return AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)->Port();
}

TEST(QueuedErrors, APortUnreachableIsReadWithItsSenderCodeAndQuote) {
  struct Case {
    std::string loop;
    uint8_t type, code;  // port unreachable of the family
  };
  for (const Case& c : {Case{"127.0.0.1", 3, 3}, Case{"::1", 1, 4}}) {
    SCOPED_TRACE(c.loop);
    const IPAddr loop = *IPAddr::Parse(c.loop);
    const uint16_t port = closedPort(loop);
    auto fd = OpenErrorReportingSocket(loop.Is6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (!fd && loop.Is6()) GTEST_SKIP() << "no IPv6 here: " << fd.error().Message();
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    sockaddr_storage ss{};
    const socklen_t len = AddrPort(loop, port).ToSockaddr(ss);
    ASSERT_EQ(::connect(fd->Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_TRUE(SetSocketTTL(fd->Get(), loop.Is6(), 7).has_value());
    const std::vector<uint8_t> payload = {'N', 'S', 'M', 'N', 'C', 0, 0xa3, 0x64};
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(fd->Get(), payload.data(), payload.size(), 0),
              static_cast<ssize_t>(payload.size()));

    pollfd p{fd->Get(), 0, 0};  // a queued error shows as POLLERR whatever is asked
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    ASSERT_NE(p.revents & POLLERR, 0);
    // Nothing came as a packet (the read meets the socket's pending error, and says
    // nothing); the answer waits on the error queue.
    std::array<uint8_t, 256> data{};
    auto none = ReadSocket(fd->Get(), /*fromErrorQueue=*/false, data);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto got = ReadSocket(fd->Get(), /*fromErrorQueue=*/true, data);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    const SocketReading& r = **got;
    EXPECT_TRUE(r.QueuedError);
    EXPECT_EQ(r.From, loop);
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + r.Length), payload);
    EXPECT_GE(r.Received, before);
    EXPECT_LE(r.Received, std::chrono::steady_clock::now());
    // The queue is empty now.
    auto again = ReadSocket(fd->Get(), /*fromErrorQueue=*/true, data);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

}  // namespace
}  // namespace trelvik::packets
