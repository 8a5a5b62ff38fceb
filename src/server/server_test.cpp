// The HTTP server: query parameters and limits, routes, status codes, error answers and
// their headers, and concurrent requests, over loopback with a scripted traceroute.

#include "server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "log/log.h"
#include "server/command.h"
#include "server/utils.h"

namespace trelvik::server {
namespace {

using traceroute::TracerouteParams;

// ---------------------------------------------------------------------------------------
// Parameters

TracerouteParams defaultParams(std::string target) {
  TracerouteParams p;
  p.Hostname = std::move(target);
  p.Port = 33434;
  p.Protocol = "udp";
  p.MinTTL = 1;
  p.MaxTTL = 30;
  p.Delay = 50;
  p.Timeout = 3s;
  p.TCPMethod = "syn";
  p.TracerouteQueries = 3;
  p.E2eQueries = 50;
  return p;
}

void expectSameParams(const TracerouteParams& got, const TracerouteParams& want) {
  EXPECT_EQ(got.Hostname, want.Hostname);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.Protocol, want.Protocol);
  EXPECT_EQ(got.MinTTL, want.MinTTL);
  EXPECT_EQ(got.MaxTTL, want.MaxTTL);
  EXPECT_EQ(got.Delay, want.Delay);
  EXPECT_EQ(got.Timeout.count(), want.Timeout.count());
  EXPECT_EQ(got.TCPMethod, want.TCPMethod);
  EXPECT_EQ(got.WantV6, want.WantV6);
  EXPECT_EQ(got.TCPSynParisTracerouteMode, want.TCPSynParisTracerouteMode);
  EXPECT_EQ(got.ReverseDns, want.ReverseDns);
  EXPECT_EQ(got.CollectSourcePublicIP, want.CollectSourcePublicIP);
  EXPECT_EQ(got.TracerouteQueries, want.TracerouteQueries);
  EXPECT_EQ(got.E2eQueries, want.E2eQueries);
  EXPECT_EQ(got.UseWindowsDriver, want.UseWindowsDriver);
  EXPECT_EQ(got.SkipPrivateHops, want.SkipPrivateHops);
}

TEST(ServerParams, QueryMapsOntoRequest) {
  struct Case {
    std::string query;
    std::function<void(TracerouteParams&)> expect;
  };
  const std::vector<Case> cases = {
      {"target=h.example", [](TracerouteParams&) {}},
      {"target=h.example&protocol=tcp&port=443&traceroute-queries=5&max-ttl=12&timeout=500"
       "&tcp-method=sack&e2e-queries=7",
       [](TracerouteParams& p) {
         p.Protocol = "tcp";
         p.Port = 443;
         p.TracerouteQueries = 5;
         p.MaxTTL = 12;
         p.Timeout = 500ms;
         p.TCPMethod = "sack";
         p.E2eQueries = 7;
       }},
      {"target=h.example&ipv6=T&reverse-dns=1&source-public-ip=true&windows-driver=TRUE"
       "&skip-private-hops=True",
       [](TracerouteParams& p) {
         p.WantV6 = p.ReverseDns = p.CollectSourcePublicIP = p.UseWindowsDriver =
             p.SkipPrivateHops = true;
       }},
      // Malformed numbers and booleans fall back to their defaults without an error.
      {"target=h.example&port=abc&max-ttl=1.5&timeout=&e2e-queries=%2B-3&ipv6=yes"
       "&reverse-dns=TrUe&traceroute-queries=99999999999999999999",
       [](TracerouteParams&) {}},
      // Signs, the first of repeated values, and values that do not fit an int.
      {"target=h.example&port=%2B80&port=90&max-ttl=-4&e2e-queries=4294967296",
       [](TracerouteParams& p) {
         p.Port = 80;
         p.MaxTTL = -4;
         p.E2eQueries = 2147483647;
       }},
      // Present but empty texts are taken as they are.
      {"target=h.example&protocol=&tcp-method=",
       [](TracerouteParams& p) {
         p.Protocol = "";
         p.TCPMethod = "";
       }},
      // Decoding: '+' and %20 are spaces; a pair with a bad escape or a ';' is skipped.
      {"target=%zz&target=a+b%20c&protocol=icmp;x&&=&port",
       [](TracerouteParams& p) { p.Hostname = "a b c"; }},
      {"target=h.example&timeout=1000000000000",
       [](TracerouteParams& p) { p.Timeout = Duration(1'000'000'000'000'000'000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Result<TracerouteParams> got = parseTracerouteParams("/traceroute?" + c.query);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    TracerouteParams want = defaultParams(c.query.starts_with("target=%zz") ? "" : "h.example");
    c.expect(want);
    expectSameParams(*got, want);
  }
}

TEST(ServerParams, BooleanWords) {
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(getBoolParam(parseQuery(fmt::format("b={}", w)), "b", false)) << w;
  }
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(getBoolParam(parseQuery(fmt::format("b={}", w)), "b", true)) << w;
  }
  for (std::string_view w : {"", "yes", "on", "tRUE", "2", " true"}) {
    EXPECT_TRUE(getBoolParam(parseQuery(fmt::format("b={}", w)), "b", true)) << w;
    EXPECT_FALSE(getBoolParam(parseQuery(fmt::format("b={}", w)), "b", false)) << w;
  }
}

TEST(ServerParams, MissingOrEmptyTargetIsTheOnlyError) {
  for (std::string_view url : {"/traceroute", "/traceroute?",
                               "/traceroute?target=", "/traceroute?target=&target=h.example",
                               "/traceroute?Target=x", "/traceroute?protocol=tcp"}) {
    SCOPED_TRACE(url);
    Result<TracerouteParams> got = parseTracerouteParams(url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "missing required parameter: target");
  }
}

TEST(ServerLimits, RequestsBeyondTheLimitsAreNamed) {
  const Limits limits{.MaxTracerouteQueries = 10, .MaxE2eQueries = 200, .MaxTimeoutMs = 10000};
  struct Case {
    std::string query;
    std::string error;  // empty: within the limits
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"traceroute-queries=10&e2e-queries=200&timeout=10000", ""},
      {"traceroute-queries=-1&e2e-queries=0&timeout=-5", ""},  // left to the orchestration
      {"traceroute-queries=11", "traceroute-queries 11 exceeds the server's limit of 10"},
      {"e2e-queries=10000000", "e2e-queries 10000000 exceeds the server's limit of 200"},
      {"timeout=10001", "timeout 10001 ms exceeds the server's limit of 10000 ms"},
      {"timeout=1000000000000", "timeout 1000000000000 ms exceeds the server's limit of 10000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Result<TracerouteParams> p = parseTracerouteParams("/traceroute?target=x&" + c.query);
    ASSERT_TRUE(p.has_value());
    Result<void> ok = checkLimits(*p, limits);
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------
// HTTP

result::Results sampleResults() {
  result::Results r;
  r.TestRunID = "testrun";
  r.Protocol = "udp";
  r.Destination.Hostname = "198.18.5.2";
  r.Destination.Port = 33434;
  result::TracerouteRun run;
  run.RunID = "run1";
  auto hop = std::make_shared<result::TracerouteHop>();
  hop->TTL = 1;
  hop->RTT = 2.5;
  run.Hops = std::vector<result::HopPtr>{hop};
  r.Traceroute.Runs = std::vector<result::TracerouteRun>{run};
  r.E2eProbe.RTTs = std::vector<double>{4.5};
  return r;
}

// A server on a free loopback port, serving on its own thread for one test.
class RunningServer {
 public:
  explicit RunningServer(RunFunc run, Options options = {}, ThreadStarter startThread = StartThread)
      : server_(std::make_unique<Server>(std::move(run), options, std::move(startThread))) {
    Result<int> port = server_->Bind("127.0.0.1:0");
    EXPECT_TRUE(port.has_value()) << port.error().Message();
    port_ = port.value_or(0);
    thread_ = std::jthread([this] { served_ = server_->Serve(); });
  }
  ~RunningServer() {
    server_->Stop();
    thread_.join();
  }

  Server& server() { return *server_; }
  // A client with generous time limits: the machine may be loaded.
  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_connection_timeout(10s);
    c->set_read_timeout(20s);
    return c;
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::optional<Result<void>> served_;
  std::jthread thread_;
};

RunFunc scripted(std::function<Result<result::Results>(const TracerouteParams&)> f) {
  return [f](const ContextPtr&, const TracerouteParams& p) { return f(p); };
}

void expectPlainError(const httplib::Result& res, int status, std::string_view body) {
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, status);
  EXPECT_EQ(res->body, body);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST(ServerHttp, EveryOtherPathIsThePlainNotFound) {
  RunningServer s(scripted([](const TracerouteParams&) { return sampleResults(); }));
  auto c = s.Client();
  for (std::string path : {"/", "/traceroute/", "/health/", "/healthz", "/Traceroute",
                           "/x/traceroute", "/health/../traceroute2"}) {
    SCOPED_TRACE(path);
    expectPlainError(c->Get(path), 404, "404 page not found\n");
  }
  expectPlainError(c->Post("/nothing", "", "text/plain"), 404, "404 page not found\n");
}

TEST(ServerHttp, HealthAnswersGetAndHeadOnly) {
  RunningServer s(nullptr);
  auto c = s.Client();
  httplib::Result first = c->Get("/health");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");
  static const std::regex body(
      R"re(\{"status":"healthy","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",)re"
      R"re("uptime":"[0-9.]+(ns|µs|ms|s)"\}\n)re");
  EXPECT_TRUE(std::regex_match(first->body, body)) << first->body;

  std::this_thread::sleep_for(20ms);
  httplib::Result second = c->Get("/health");
  ASSERT_TRUE(second);
  auto uptime = [](const std::string& b) {
    std::string text = nlohmann::json::parse(b)["uptime"];
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, std::regex(R"(([0-9.]+)(ns|µs|ms|s))"))) << text;
    double scale = m[2] == "ns" ? 1e-9 : m[2] == "µs" ? 1e-6 : m[2] == "ms" ? 1e-3 : 1;
    return std::stod(m[1]) * scale;
  };
  EXPECT_GE(uptime(second->body) - uptime(first->body), 0.015);

  httplib::Result head = c->Head("/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(head->body, "");

  expectPlainError(c->Post("/health", "", "text/plain"), 405, "Method not allowed\n");
  expectPlainError(c->Delete("/health"), 405, "Method not allowed\n");
}

TEST(ServerHttp, TracerouteAnswers) {
  std::mutex mu;
  std::optional<TracerouteParams> seen;
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::function<Result<result::Results>()> script;
    int status;
    std::string body;  // empty: the compact document of sampleResults()
  };
  const auto ok = [] { return Result<result::Results>(sampleResults()); };
  const std::vector<Case> cases = {
      {"ok", "GET", "/traceroute?target=198.18.5.2&timeout=500", ok, 200, ""},
      {"no target", "GET", "/traceroute?protocol=tcp", ok, 400,
       "Invalid parameters: missing required parameter: target\n"},
      {"empty target", "GET", "/traceroute?target=", ok, 400,
       "Invalid parameters: missing required parameter: target\n"},
      {"limit", "GET", "/traceroute?target=x&e2e-queries=10000000", ok, 400,
       "Invalid parameters: e2e-queries 10000000 exceeds the server's limit of 200\n"},
      {"head", "HEAD", "/traceroute?target=x", ok, 405, ""},
      {"post", "POST", "/traceroute?target=x", ok, 405, "Method not allowed\n"},
      {"failed runs", "GET", "/traceroute?target=x",
       []() -> Result<result::Results> {
         return Fail(
             *errors::Join({errors::New("run 1: no route"), errors::New("run 2: no route")}));
       },
       500, "Traceroute failed: run 1: no route\nrun 2: no route\n"},
      {"encoding", "GET", "/traceroute?target=x",
       [] {
         result::Results r = sampleResults();
         r.E2eProbe.Jitter = std::nan("");
         return Result<result::Results>(r);
       },
       500, "Failed to encode response: json: unsupported value: NaN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer s(scripted([&](const TracerouteParams& p) {
      std::lock_guard lock(mu);
      seen = p;
      return c.script();
    }));
    seen.reset();
    auto client = s.Client();
    httplib::Result res = c.method == "GET"    ? client->Get(c.target)
                          : c.method == "HEAD" ? client->Head(c.target)
                                               : client->Post(c.target, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      EXPECT_EQ(res->body, *result::ToJSON(sampleResults(), false) + "\n");
      std::lock_guard lock(mu);
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->Hostname, "198.18.5.2");
      EXPECT_EQ(seen->Timeout, 500ms);
    } else if (c.method == "HEAD") {
      EXPECT_EQ(res->body, "");
    } else {
      expectPlainError(res, c.status, c.body);
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.has_value(), c.status == 200 || c.status == 500);
  }
}

// The real orchestration rejects an empty protocol before sending anything.
TEST(ServerHttp, EmptyProtocolFailsInTheOrchestration) {
  std::unique_ptr<Server> real = NewServer();
  Result<int> port = real->Bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  std::jthread serving([&] { (void)real->Serve(); });
  httplib::Client c("127.0.0.1", *port);
  c.set_read_timeout(20s);
  httplib::Result res =
      c.Get("/traceroute?target=127.0.0.1&protocol=&traceroute-queries=1&e2e-queries=1");
  real->Stop();
  serving.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(res->body.starts_with("Traceroute failed: unknown Protocol: \"\"")) << res->body;
}

// Waits (bounded) until `n` callers have arrived, then lets them all go.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  bool Arrive(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n_ || released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitArrived(int k, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= k; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
  bool released_ = false;
};

TEST(ServerConcurrency, SlowRequestsAreServedTogether) {
  // Every run waits until all of them are running at once: a fixed pool smaller than
  // kRequests would make them time out instead.
  constexpr int kRequests = 12;
  Rendezvous all(kRequests);
  RunningServer s(scripted([&](const TracerouteParams&) -> Result<result::Results> {
    if (!all.Arrive(15s)) return Fail(errors::New("requests did not overlap"));
    return sampleResults();
  }));
  std::vector<int> status(kRequests, 0);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] {
        httplib::Result res = s.Client()->Get(fmt::format("/traceroute?target=h{}.example", i));
        status[i] = res ? res->status : -1;
      });
    }
  }
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(status[i], 200) << "request " << i;
}

TEST(ServerConcurrency, ConnectionsBeyondTheLimitAreAnsweredBusy) {
  Rendezvous slow(1000);  // never complete on its own: released by the test
  RunningServer s(scripted([&](const TracerouteParams&) -> Result<result::Results> {
                    slow.Arrive(20s);
                    return sampleResults();
                  }),
                  Options{.RequestLimits = {}, .MaxConnections = 2});
  std::vector<int> status(2, 0);
  std::vector<std::jthread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      httplib::Result res = s.Client()->Get("/traceroute?target=x");
      status[i] = res ? res->status : -1;
    });
  }
  ASSERT_TRUE(slow.WaitArrived(2, 15s));
  httplib::Result busy = s.Client()->Get("/health");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "Server busy: 2 connections are being served, the limit is 2\n");
  EXPECT_EQ(busy->get_header_value("Connection"), "close");
  EXPECT_EQ(busy->get_header_value("X-Content-Type-Options"), "nosniff");
  slow.Release();
  clients.clear();
  EXPECT_EQ(status, (std::vector<int>{200, 200}));
  // Once they are done, new connections are served again (bounded wait for the
  // connection threads to finish their bookkeeping).
  for (int i = 0; i < 200 && s.server().ActiveConnections() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  httplib::Result after = s.Client()->Get("/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(ServerConcurrency, NoThreadForAConnectionIsABusyAnswerNotACrash) {
  ThreadStarter noThreads = [](std::function<void()>) -> Result<std::jthread> {
    return Fail(errors::Wrap("cannot start thread", errors::FromErrno(EAGAIN)));
  };
  int runs = 0;
  RunningServer s(scripted([&](const TracerouteParams&) {
                    ++runs;
                    return Result<result::Results>(sampleResults());
                  }),
                  Options{}, noThreads);
  for (int i = 0; i < 3; ++i) {
    httplib::Result res = s.Client()->Get("/traceroute?target=x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body,
              "Server busy: cannot start task: cannot start thread: Resource temporarily "
              "unavailable\n");
    EXPECT_EQ(res->get_header_value("Connection"), "close");
  }
  EXPECT_EQ(runs, 0);
}

TEST(ServerLifecycle, StopEndsRequestsInProgress) {
  Rendezvous started(1);
  RunningServer s([&](const ContextPtr& ctx, const TracerouteParams&) -> Result<result::Results> {
    started.Arrive(0ms);
    if (!ctx->WaitFor(20s)) return sampleResults();
    return Fail(*ctx->Err());
  });
  std::optional<httplib::Result> res;
  std::jthread client([&] { res = s.Client()->Get("/traceroute?target=x"); });
  ASSERT_TRUE(started.WaitArrived(1, 15s));
  auto begin = std::chrono::steady_clock::now();
  s.server().Stop();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  ASSERT_TRUE(res.has_value() && *res);
  EXPECT_EQ((*res)->status, 500);
  EXPECT_EQ((*res)->body, "Traceroute failed: context canceled\n");
}

TEST(ServerLifecycle, ClientHangupEndsItsRequest) {
  Rendezvous started(1);
  std::promise<std::string> outcome;
  RunningServer s([&](const ContextPtr& ctx, const TracerouteParams&) -> Result<result::Results> {
    started.Arrive(0ms);
    auto begin = std::chrono::steady_clock::now();
    bool ended = ctx->WaitFor(20s);
    outcome.set_value(ended && std::chrono::steady_clock::now() - begin < 15s
                          ? ctx->Err()->Message()
                          : "still running");
    return sampleResults();
  });
  // A client that sends its request and hangs up without waiting for the answer.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string request = "GET /traceroute?target=x HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(send(sock, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(started.WaitArrived(1, 15s));
  close(sock);
  std::future<std::string> f = outcome.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

TEST(ServerLifecycle, BindFailuresAreErrors) {
  Server first(nullptr, Options{});
  Result<int> port = first.Bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  struct Case {
    std::string addr;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fmt::format("127.0.0.1:{}", *port),
       fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", *port)},
      {"3765", "listen tcp: address 3765: missing port in address"},
      {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Server second(nullptr, Options{});
    Result<int> bound = second.Bind(c.addr);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().Message(), c.error);
  }
}

// ---------------------------------------------------------------------------------------
// Command line

struct CommandHarness {
  std::ostringstream out, err;
  std::vector<std::string> lines;
  std::optional<std::string> servedAddr;
  std::optional<Options> servedOptions;
  std::function<Result<void>()> driver = []() -> Result<void> { return {}; };
  int driverStarts = 0;

  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "trelvik-traceroute-server");
    log::SetWriterForTesting([this](std::string_view l) { lines.emplace_back(l); });
    CommandEnvironment env{
        .out = out,
        .err = err,
        .startDriver =
            [this] {
              ++driverStarts;
              return driver();
            },
        .serve = [this](std::string_view addr, const Options& o) -> Result<void> {
          servedAddr = std::string(addr);
          servedOptions = o;
          return Fail(errors::New("listen tcp: address in use"));
        }};
    int status = RunCommand(args, env);
    log::SetWriterForTesting(nullptr);
    log::ResetForTesting();
    return status;
  }
};

// A logged line without its "2006/01/02 15:04:05 " prefix.
std::string message(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n?$)");
  std::smatch m;
  if (!std::regex_match(line, m, prefix)) return "<no date prefix> " + line;
  return m[1];
}

TEST(ServerCommand, StartupLinesThenServe) {
  CommandHarness h;
  EXPECT_EQ(h.Run({"--windows-driver", "-l", "warn"}), 1);
  ASSERT_EQ(h.lines.size(), 5u);
  EXPECT_EQ(message(h.lines[0]), "Windows driver initialized");
  EXPECT_EQ(message(h.lines[1]), "Starting traceroute HTTP server on :3765");
  EXPECT_EQ(message(h.lines[2]), "Log level set to: warn");
  EXPECT_EQ(message(h.lines[3]),
            "Request limits: traceroute-queries 10, e2e-queries 200, timeout 10000 ms; 256 "
            "connections");
  EXPECT_EQ(message(h.lines[4]),
            "Example usage: curl "
            "http://localhost:3765/traceroute?target=example.com&protocol=tcp&port=443");
  EXPECT_EQ(h.driverStarts, 1);
  EXPECT_EQ(h.servedAddr, ":3765");
  // Serving only ends by failing: its error ends the program.
  EXPECT_TRUE(h.err.str().starts_with("Error: listen tcp: address in use\nUsage:\n"))
      << h.err.str();
  EXPECT_EQ(h.out.str(), "");
}

TEST(ServerCommand, FlagsReachTheServer) {
  CommandHarness h;
  h.Run({"--addr", "127.0.0.1:8080", "--max-traceroute-queries", "4", "--max-e2e-queries", "9",
         "--max-timeout", "1500", "--max-connections", "3"});
  EXPECT_EQ(h.servedAddr, "127.0.0.1:8080");
  ASSERT_TRUE(h.servedOptions.has_value());
  EXPECT_EQ(h.servedOptions->RequestLimits.MaxTracerouteQueries, 4);
  EXPECT_EQ(h.servedOptions->RequestLimits.MaxE2eQueries, 9);
  EXPECT_EQ(h.servedOptions->RequestLimits.MaxTimeoutMs, 1500);
  EXPECT_EQ(h.servedOptions->MaxConnections, 3);
  EXPECT_EQ(h.driverStarts, 0);
  EXPECT_EQ(h.lines.size(), 4u);  // no driver line

  CommandHarness d;
  d.Run({"-a", ":9000"});
  EXPECT_EQ(d.servedAddr, ":9000");
}

TEST(ServerCommand, FailuresBeforeServing) {
  struct Case {
    std::vector<std::string> args;
    bool driverFails;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--log-level", "loud"},
       false,
       "invalid log level: \"loud\" (valid levels: error, warn, info, debug, trace)"},
      {{"-l", "INFO"},
       false,
       "invalid log level: \"INFO\" (valid levels: error, warn, info, debug, trace)"},
      {{"--windows-driver"}, true, "failed to start driver: no such service"},
      {{"--bogus"}, false, "unknown flag: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandHarness h;
    if (c.driverFails) {
      h.driver = []() -> Result<void> { return Fail(errors::New("no such service")); };
    }
    EXPECT_EQ(h.Run(c.args), 1);
    EXPECT_FALSE(h.servedAddr.has_value());
    EXPECT_TRUE(h.err.str().starts_with("Error: " + c.error +
                                        "\nUsage:\n  trelvik-traceroute-server [flags]\n"))
        << h.err.str();
    EXPECT_TRUE(h.lines.empty());
  }
}

TEST(ServerCommand, RealServerThatCannotListenEndsTheProgram) {
  Server holder(nullptr, Options{});
  Result<int> port = holder.Bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  std::ostringstream out, err;
  std::vector<std::string> args = {"trelvik-traceroute-server", "--addr",
                                   fmt::format("127.0.0.1:{}", *port)};
  log::SetWriterForTesting([](std::string_view) {});
  int status = RunCommand(
      args, CommandEnvironment{.out = out, .err = err, .startDriver = nullptr, .serve = nullptr});
  log::SetWriterForTesting(nullptr);
  log::ResetForTesting();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.str().starts_with(
      fmt::format("Error: listen tcp 127.0.0.1:{}: bind: Address already in use\n", *port)))
      << err.str();
}

}  // namespace
}  // namespace trelvik::server
