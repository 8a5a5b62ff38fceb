// The HTTP server under load and abuse in the lab, with the real orchestration: concurrent
// /traceroute requests of every protocol and TCP method against the lab's target while idle
// connections, kept-alive connections and clients that never finish their headers stay
// open and /health is polled. Every request is answered with every hop (none of the
// waiting connections takes one of the request slots), none takes much longer than the same
// request alone, /health keeps answering, and Stop does not wait for the waiting clients.
// A smaller, bounded version of bench/server_load.py, with bounds loose enough for a
// sanitizer build on a shared machine.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "packets/driver_source_sink.h"
#include "server/server.h"
#include "testsupport/lab.h"

namespace trelvik::server {
namespace {

using Clock = std::chrono::steady_clock;

UniqueFd dial(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool sendText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What came back on `fd` until the server closed it or `limit` passed.
struct Received {
  std::string data;
  bool closed = false;
};
Received readFor(int fd, std::chrono::milliseconds limit) {
  Received r;
  const auto until = Clock::now() + limit;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return r;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.data.append(buf, static_cast<size_t>(n));
  }
}

struct Answer {
  int status = 0;
  std::string body;
  Clock::duration took{};
};

// One GET on a fresh connection that asks to be closed after the answer.
Answer get(int port, const std::string& path, std::chrono::milliseconds limit) {
  const auto begin = Clock::now();
  UniqueFd fd = dial(port);
  Answer a;
  if (!fd.Valid() ||
      !sendText(fd.Get(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
    return a;
  }
  Received r = readFor(fd.Get(), limit);
  a.took = Clock::now() - begin;
  if (r.closed && r.data.starts_with("HTTP/1.1 ") && r.data.size() >= 12) {
    a.status = std::atoi(r.data.substr(9, 3).c_str());
    const size_t end = r.data.find("\r\n\r\n");
    if (end != std::string::npos) a.body = r.data.substr(end + 4);
  }
  return a;
}

long ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

TEST(ServerLoadLab, MixedRequestsAmongWaitingClientsAreAllAnswered) {
  std::map<std::string, std::string> lab = testsupport::ReadLabVars();
  if (lab["TRV_LAB_TARGET4"].empty()) GTEST_SKIP() << "not inside the lab";
  static const Result<void> driver = packets::StartDriver();  // for the SACK methods
  ASSERT_TRUE(driver) << driver.error().Message();
  const int hops = std::atoi(lab["TRV_LAB_HOPS"].c_str());
  ASSERT_GT(hops, 0);

  struct Kind {
    std::string name;
    std::string protocol;
    std::string query;
  };
  const std::string open = lab["TRV_LAB_OPEN_TCP"];
  const std::vector<Kind> kinds = {
      {"udp", "udp", "protocol=udp"},
      {"icmp", "icmp", "protocol=icmp"},
      {"tcp syn", "tcp", "protocol=tcp&tcp-method=syn&port=" + open},
      {"tcp sack", "tcp", "protocol=tcp&tcp-method=sack&windows-driver=true&port=" + open},
      {"tcp prefer_sack", "tcp",
       "protocol=tcp&tcp-method=prefer_sack&windows-driver=true&port=" + open},
      {"tcp syn_socket", "tcp", "protocol=tcp&tcp-method=syn_socket&port=" + open},
  };
  constexpr int kPerKind = 2;
  constexpr int kRuns = 2;
  constexpr int kSilent = 20;
  constexpr int kKeptAlive = 20;
  constexpr int kSlow = 5;
  const int requests = static_cast<int>(kinds.size()) * kPerKind;

  // Slots for the requests and the /health polls only: the waiting connections, more than
  // that, must not need any.
  Options options;
  options.MaxConnections = requests + 4;
  // Every client of this test dials from the one loopback address.
  options.MaxConnectionsPerClient = 100000;
  std::unique_ptr<Server> server = NewServer(options);
  Result<int> bound = server->Bind("127.0.0.1:0");
  ASSERT_TRUE(bound.has_value()) << bound.error().Message();
  const int port = *bound;
  std::jthread serving([&] { (void)server->Serve(); });
  std::atomic<bool> done = false;
  // Runs first on the way out, also after a failed assertion: the serving thread and the
  // clients' threads below can then end.
  struct stopper {
    std::function<void()> stop;
    ~stopper() { stop(); }
  } stopAtEnd{[&] {
    done = true;
    server->Stop();
  }};

  auto pathOf = [&](const Kind& k) {
    return fmt::format(
        "/traceroute?target={}&traceroute-queries={}&e2e-queries=2&max-ttl=8&timeout=500&{}",
        lab["TRV_LAB_TARGET4"], kRuns, k.query);
  };
  // Every hop of every run answered from its lab address; "" or what is wrong.
  auto checkPath = [&](const Answer& a, const Kind& k) -> std::string {
    if (a.status != 200) return fmt::format("status {}: {}", a.status, a.body);
    nlohmann::json doc = nlohmann::json::parse(a.body, nullptr, false);
    if (doc.is_discarded()) return "not JSON: " + a.body.substr(0, 200);
    if (doc["protocol"] != k.protocol) return "protocol " + doc["protocol"].dump();
    const auto& runs = doc["traceroute"]["runs"];
    if (runs.size() != kRuns) return fmt::format("{} runs", runs.size());
    for (const auto& run : runs) {
      for (int h = 1; h <= hops; ++h) {
        const std::string want = lab[fmt::format("TRV_LAB_HOP{}_4", h)];
        if (run["hops"].size() < static_cast<size_t>(h) ||
            run["hops"][h - 1].value("ip_address", "") != want) {
          return fmt::format("hop {} is not {}: {}", h, want, run["hops"].dump());
        }
      }
    }
    return "";
  };

  // Each kind alone first: its own probing time.
  std::map<std::string, Clock::duration> alone;
  for (const Kind& k : kinds) {
    Answer a = get(port, pathOf(k), 30s);
    ASSERT_EQ(checkPath(a, k), "") << k.name << " alone";
    alone[k.name] = a.took;
  }

  // The waiting clients: silent, kept-alive after one answer, and slow ones that send one
  // header byte every 200 ms and never end their headers.
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < kSilent + kKeptAlive + kSlow; ++i) {
    waiting.push_back(dial(port));
    ASSERT_TRUE(waiting.back().Valid());
  }
  for (int i = kSilent; i < kSilent + kKeptAlive; ++i) {
    ASSERT_TRUE(sendText(waiting[i].Get(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = kSilent + kKeptAlive; i < kSilent + kKeptAlive + kSlow; ++i) {
    ASSERT_TRUE(sendText(waiting[i].Get(), "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  std::jthread trickle([&] {
    for (int i = 0; i < 200 && !done; ++i) {  // at most 40 s
      for (int j = kSilent + kKeptAlive; j < kSilent + kKeptAlive + kSlow; ++j) {
        (void)::send(waiting[j].Get(), "x", 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  std::mutex healthMu;
  std::vector<Answer> health;
  std::jthread poller([&] {
    for (int i = 0; i < 800 && !done; ++i) {  // at most 40 s of polls
      Answer a = get(port, "/health", 5s);
      {
        std::lock_guard lock(healthMu);
        health.push_back(a);
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  std::vector<Answer> answers(requests);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < requests; ++i) {
      clients.emplace_back(
          [&, i] { answers[i] = get(port, pathOf(kinds[i % kinds.size()]), 30s); });
    }
  }
  done = true;
  poller.join();
  trickle.join();

  for (int i = 0; i < requests; ++i) {
    const Kind& k = kinds[i % kinds.size()];
    SCOPED_TRACE(fmt::format("request {} ({})", i, k.name));
    EXPECT_EQ(checkPath(answers[i], k), "");
    // Not held beyond its own probing: the time alone, with room for a loaded machine.
    EXPECT_LT(answers[i].took, alone[k.name] + 3s)
        << ms(answers[i].took) << " ms, " << ms(alone[k.name]) << " ms alone";
  }
  std::vector<long> healthMs;
  for (const Answer& a : health) {
    EXPECT_EQ(a.status, 200);
    healthMs.push_back(ms(a.took));
  }
  ASSERT_GE(healthMs.size(), 10u);
  std::sort(healthMs.begin(), healthMs.end());
  fmt::print("/health: {} polls, median {} ms, max {} ms\n", healthMs.size(),
             healthMs[healthMs.size() / 2], healthMs.back());
  EXPECT_LT(healthMs[healthMs.size() / 2], 100);
  EXPECT_LT(healthMs.back(), 2000);

  // The kept-alive clients were answered and are still open; Stop does not wait for any of
  // the waiting clients.
  for (int i = kSilent; i < kSilent + kKeptAlive; ++i) {
    Received r = readFor(waiting[i].Get(), 10ms);
    EXPECT_TRUE(r.data.starts_with("HTTP/1.1 200")) << r.data.substr(0, 100);
  }
  EXPECT_EQ(server->ActiveConnections(), 0);
  const auto stopping = Clock::now();
  server->Stop();
  serving.join();
  EXPECT_LT(Clock::now() - stopping, 1s);
}

}  // namespace
}  // namespace trelvik::server
