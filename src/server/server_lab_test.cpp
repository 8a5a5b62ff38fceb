// The HTTP server against the lab's path with the real orchestration: a /traceroute
// answer names every hop (and, with reverse-dns, the lab's names), and several requests
// at once are all answered. The server listens on the client namespace's loopback.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packets/driver_source_sink.h"
#include "server/server.h"
#include "server/testing/loopback_server.h"
#include "testsupport/probe_counter.h"

namespace trelvik::server {
namespace {

std::string labEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  return v ? v : "";
}

class ServerLab : public testing::Test {
 protected:
  void SetUp() override {
    if (labEnv("TRV_LAB_TARGET4").empty()) GTEST_SKIP() << "not inside the lab";
    hops_ = std::atoi(labEnv("TRV_LAB_HOPS").c_str());
    auto s = LoopbackServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  httplib::Result get(const std::string& path) { return server_->Get(path); }

  // Every hop of every run answered from its lab address.
  void expectPath(const nlohmann::json& doc) {
    ASSERT_FALSE(doc["traceroute"]["runs"].empty());
    for (const auto& run : doc["traceroute"]["runs"]) {
      ASSERT_GE(run["hops"].size(), static_cast<size_t>(hops_));
      for (int k = 1; k <= hops_; ++k) {
        EXPECT_EQ(run["hops"][k - 1]["ip_address"],
                  labEnv("TRV_LAB_HOP" + std::to_string(k) + "_4"))
            << k;
      }
    }
  }

  int hops_ = 0;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(ServerLab, TracerouteAnswerIsTheCompactDocumentOfThePath) {
  const std::string target = labEnv("TRV_LAB_TARGET4");
  httplib::Result res = get("/traceroute?target=" + target +
                            "&protocol=icmp&traceroute-queries=2&e2e-queries=3&max-ttl=8"
                            "&timeout=1000");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // Compact: the only newline ends the body.
  EXPECT_EQ(res->body.find('\n'), res->body.size() - 1);
  nlohmann::json doc = nlohmann::json::parse(res->body);
  EXPECT_EQ(doc["protocol"], "icmp");
  EXPECT_EQ(doc["destination"]["hostname"], target);
  EXPECT_EQ(doc["traceroute"]["runs"].size(), 2u);
  expectPath(doc);
  EXPECT_EQ(doc["e2e_probe"]["packets_sent"], 3);
}

TEST_F(ServerLab, TargetNameAndReverseDnsFromTheLabResolver) {
  const std::string name = labEnv("TRV_LAB_TARGET_NAME");
  httplib::Result res = get("/traceroute?target=" + name +
                            "&protocol=udp&traceroute-queries=1&e2e-queries=1&max-ttl=8"
                            "&timeout=1000&reverse-dns=true");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  nlohmann::json doc = nlohmann::json::parse(res->body);
  expectPath(doc);
  const auto& hop1 = doc["traceroute"]["runs"][0]["hops"][0];
  ASSERT_TRUE(hop1.contains("reverse_dns")) << hop1.dump();
  EXPECT_EQ(hop1["reverse_dns"][0].get<std::string>().rfind("r1." + labEnv("TRV_LAB_DOMAIN"), 0),
            0u)
      << hop1.dump();
}

TEST_F(ServerLab, ConcurrentRequestsAreAllAnswered) {
  const std::string target = labEnv("TRV_LAB_TARGET4");
  const std::vector<std::string> protocols = {"udp", "icmp", "tcp", "udp"};
  struct answer {
    int status = -1;
    std::string body;
  };
  std::vector<answer> answers(protocols.size());
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < protocols.size(); ++i) {
      clients.emplace_back([&, i] {
        httplib::Result res = get("/traceroute?target=" + target + "&protocol=" + protocols[i] +
                                  "&port=" + labEnv("TRV_LAB_OPEN_TCP") +
                                  "&traceroute-queries=2&e2e-queries=2&max-ttl=8&timeout=1000");
        if (res) answers[i] = {res->status, res->body};
      });
    }
  }
  for (size_t i = 0; i < protocols.size(); ++i) {
    SCOPED_TRACE(protocols[i]);
    ASSERT_EQ(answers[i].status, 200) << answers[i].body;
    nlohmann::json doc = nlohmann::json::parse(answers[i].body);
    EXPECT_EQ(doc["protocol"], protocols[i]);
    expectPath(doc);
  }
}

// Sends one GET over a plain connection to 127.0.0.1:port and leaves it open; the descriptor, or
// -1.
int sendRequest(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that hangs up one second into a long request (200 end-to-end probes over 10 s timeouts):
// its request stops within 200 ms. Counted where the probes leave the client namespace: packets of
// the request's protocol to the target with TTL 13 (the end-to-end probes' TTL, and the runs'
// last), to a port of this test where the protocol has one. None leaves from 200 ms after the
// hang-up on, and the handler has returned by then.
TEST_F(ServerLab, ClientHangUpStopsTheProbesWithin200ms) {
  const std::string target = labEnv("TRV_LAB_TARGET4");
  static const Result<void> driver = packets::StartDriver();  // for the SACK method
  ASSERT_TRUE(driver) << driver.error().Message();
  const int base = 47000 + static_cast<int>(getpid() % 1000) * 2;
  struct Case {
    std::string name;
    std::string query;  // protocol-specific parameters
    std::string match;  // iptables match of its probes, besides -d and the TTL
  };
  const std::vector<Case> cases = {
      {"udp", fmt::format("protocol=udp&port={}", base), fmt::format("-p udp --dport {}", base)},
      {"tcp syn", fmt::format("protocol=tcp&tcp-method=syn&port={}", base + 1),
       fmt::format("-p tcp --dport {}", base + 1)},
      {"sack",
       fmt::format("protocol=tcp&tcp-method=sack&windows-driver=true&port={}",
                   labEnv("TRV_LAB_OPEN_TCP")),
       fmt::format("-p tcp --dport {}", labEnv("TRV_LAB_OPEN_TCP"))},
      {"icmp", "protocol=icmp", "-p icmp --icmp-type echo-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ProbeCounter counter(fmt::format("-d {} {} -m ttl --ttl-eq 13", target, c.match));
    ASSERT_TRUE(counter.ok()) << "cannot install the counting rule (iptables)";
    const int fd =
        sendRequest(server_->port(), "/traceroute?target=" + target + "&" + c.query +
                                         "&traceroute-queries=2&e2e-queries=200&max-ttl=13"
                                         "&timeout=10000");
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(1s);
    const std::optional<long> before = counter.Count();
    ASSERT_EQ(server_->server().ActiveConnections(), 1) << "the request ended on its own";
    ::close(fd);
    const auto hungUp = std::chrono::steady_clock::now();
    while (server_->server().ActiveConnections() != 0 &&
           std::chrono::steady_clock::now() - hungUp < 5s) {
      std::this_thread::sleep_for(2ms);
    }
    const auto returned = std::chrono::steady_clock::now() - hungUp;
    EXPECT_EQ(server_->server().ActiveConnections(), 0);
    EXPECT_LT(returned, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(returned);
    std::this_thread::sleep_until(hungUp + 200ms);
    const std::optional<long> settled = counter.Count();
    std::this_thread::sleep_for(1500ms);  // two more probe intervals (650 ms) and then some
    const std::optional<long> later = counter.Count();
    ASSERT_TRUE(before && settled && later);
    fmt::print("{}: {} probes before the hang-up, {} at +200 ms, {} at +1.7 s; returned in {} ms\n",
               c.name, *before, *settled, *later,
               std::chrono::duration_cast<std::chrono::milliseconds>(returned).count());
    EXPECT_GT(*before, 0) << "no probe was counted while the request ran";
    EXPECT_EQ(*later, *settled) << "probes left after the hang-up";
  }
}

}  // namespace
}  // namespace trelvik::server
