// The HTTP server against the lab's path with the real orchestration: a /traceroute
// answer names every hop (and, with reverse-dns, the lab's names), and several requests
// at once are all answered. The server listens on the client namespace's loopback.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"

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
    server_ = NewServer();
    Result<int> port = server_->Bind("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    port_ = *port;
    serving_ = std::jthread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60s);
    return c.Get(path);
  }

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
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::jthread serving_;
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

}  // namespace
}  // namespace trelvik::server
