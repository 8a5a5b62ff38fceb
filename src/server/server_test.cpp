// The HTTP server: query parameters and limits, routes, status codes, error answers and
// their headers, and concurrent requests, over loopback with a scripted traceroute.

#include "server/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "base/fd.h"
#include "common/probe_tally.h"
#include "common/traceroute_serial.h"
#include "log/log.h"
#include "log/testing.h"
#include "metrics/exposition_testing.h"
#include "server/command.h"
#include "server/utils.h"

namespace trelvik::server {
namespace {

using namespace std::string_literals;

using traceroute::TracerouteParams;

// ---------------------------------------------------------------------------------------
// Parameters

TracerouteParams defaultParams(std::string target) {
  // These are the values a query with nothing but a target parses to. QueryMapsOntoRequest starts
  // each expected value here and then changes only what its query names, so a changed server
  // default has to be changed here as well. Fields not set here keep the values TracerouteParams
  // starts with.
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

// Compares field by field with EXPECT, so one failing case reports each differing field by name
// instead of stopping at the first. A field takes part in the comparison only through a line of
// its own here.
void expectSameParams(const TracerouteParams& got, const TracerouteParams& want) {
  EXPECT_EQ(got.Hostname, want.Hostname);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.Protocol, want.Protocol);
  EXPECT_EQ(got.MinTTL, want.MinTTL);
  EXPECT_EQ(got.MaxTTL, want.MaxTTL);
  EXPECT_EQ(got.Delay, want.Delay);
  // The tick counts are compared, so that a failure prints two plain numbers.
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
  EXPECT_EQ(got.ICMPParis, want.ICMPParis);
  EXPECT_EQ(got.Multipath, want.Multipath);
  EXPECT_EQ(got.MultipathBudget, want.MultipathBudget);
}

// Each case stores a query and a function that turns the default parameters into the expected
// ones. A case therefore also claims that the compared fields it does not touch keep their
// defaults, which is how the malformed values are tested: their functions do nothing.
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
         // The query gives the timeout in milliseconds without a unit.
         p.Timeout = 500ms;
         p.TCPMethod = "sack";
         p.E2eQueries = 7;
       }},
      {"target=h.example&ipv6=T&reverse-dns=1&source-public-ip=true&windows-driver=TRUE"
       "&skip-private-hops=True&asn=t&icmp-paris=t",
       [](TracerouteParams& p) {
         p.WantV6 = p.ReverseDns = p.CollectSourcePublicIP = p.UseWindowsDriver =
             p.SkipPrivateHops = p.ASN = p.ICMPParis = true;
       }},
      {"target=h.example&multipath=true&multipath-budget=300",
       [](TracerouteParams& p) {
         p.Multipath = true;
         p.MultipathBudget = 300;
       }},
      // A budget that does not parse is the default (0); one beyond the most is the most.
      {"target=h.example&multipath=yes&multipath-budget=lots", [](TracerouteParams&) {}},
      {"target=h.example&multipath-budget=-5", [](TracerouteParams&) {}},
      {"target=h.example&multipath-budget=999999",
       [](TracerouteParams& p) { p.MultipathBudget = 65000; }},
      // The zone is the server's to choose, not the request's.
      {"target=h.example&asn-zone=evil.example", [](TracerouteParams&) {}},
      // Malformed numbers and booleans fall back to their defaults without an error.
      {"target=h.example&port=abc&max-ttl=1.5&timeout=&e2e-queries=%2B-3&ipv6=yes"
       "&reverse-dns=TrUe&traceroute-queries=99999999999999999999",
       [](TracerouteParams&) {}},
      // Signs, the first of repeated values, and values that do not fit an int.
      {"target=h.example&port=%2B80&port=90&max-ttl=-4&e2e-queries=4294967296",
       [](TracerouteParams& p) {
         // %2B decodes to '+', so the text parsed is "+80", and a leading sign is accepted. The
         // later port=90 has no effect because the first of repeated values counts.
         p.Port = 80;
         // A negative number parses and is passed on unchanged; the parser does not check ranges
         // here.
         p.MaxTTL = -4;
         // 4294967296 is 2^32. It is held at the largest int instead of wrapping round to 0. The
         // twenty-digit traceroute-queries in an earlier case does not fit 64 bits either, and
         // that one counts as malformed and gives the default 3.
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
    // The parser takes the whole request target, path included, and finds the query in it itself.
    Result<TracerouteParams> got = parseTracerouteParams("/traceroute?" + c.query);
    // The value is dereferenced below, so a failed parse has to end the test here. gtest evaluates
    // the streamed message only when the check fails, so error() is not read on a success.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // In the query that starts with target=%zz the expected host name starts empty and the case's
    // function sets it to "a b c". In the same query protocol=icmp;x is dropped, leaving udp, and
    // a port without a value leaves 33434.
    TracerouteParams want = defaultParams(c.query.starts_with("target=%zz") ? "" : "h.example");
    c.expect(want);
    expectSameParams(*got, want);
  }
}

// The default passed in is the opposite of the expected answer, so a word that was not recognised
// would return that default and fail the check. Recognised words thus cannot pass by accident.
TEST(ServerParams, BooleanWords) {
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(getBoolParam(parseQuery(fmt::format("b={}", w)), "b", false)) << w;
  }
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(getBoolParam(parseQuery(fmt::format("b={}", w)), "b", true)) << w;
  }
  // Words outside the two lists are asked for with both defaults, and each default must come back.
  // "tRUE" and " true" show that neither other mixes of case nor surrounding spaces are accepted.
  for (std::string_view w : {"", "yes", "on", "tRUE", "2", " true"}) {
    EXPECT_TRUE(getBoolParam(parseQuery(fmt::format("b={}", w)), "b", true)) << w;
    EXPECT_FALSE(getBoolParam(parseQuery(fmt::format("b={}", w)), "b", false)) << w;
  }
}

// The first value counts even when it is empty, so target=&target=h.example is an error and does
// not fall through to the second value. Parameter names are case-sensitive, which makes Target=x a
// query without a target.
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

// Limits are checked on the parsed parameters, in a step after parsing. The bounds are inclusive:
// 10 traceroute queries pass and 11 are refused, 10000 ms passes and 10001 ms is refused. Negative
// numbers pass this step because only the upper side is compared.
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
    // The first case adds nothing after the '&'; the empty pair this leaves in the query is
    // ignored.
    Result<TracerouteParams> p = parseTracerouteParams("/traceroute?target=x&" + c.query);
    ASSERT_TRUE(p.has_value());
    Result<void> ok = checkLimits(*p, limits);
    // An error text decides which way the case must go, and for a refusal the whole message is
    // compared, including the rejected value and its unit.
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
}

// Options of the answer, read from the same query as the request.
TEST(ServerParams, AnswerOptions) {
  // The option follows the same rules as the request's own parameters: the first of repeated
  // values counts, so false followed by true is false, and a word that is not a boolean gives the
  // default. The path plays no part, so /probe and /traceroute behave alike. Text behind a '#'
  // does not switch the option on.
  const std::pair<std::string_view, bool> cases[] = {
      {"/traceroute?target=x", false},
      {"/traceroute?target=x&icmp-extensions=true", true},
      {"/probe?icmp-extensions=1&target=x", true},
      {"/traceroute?target=x&icmp-extensions=yes", false},  // not a boolean: the default
      {"/traceroute?target=x&icmp-extensions=false&icmp-extensions=true", false},
      {"/traceroute?target=x#icmp-extensions=true", false},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(parseAnswerOptions(url).ICMPExtensions, want);
  }
}

// ---------------------------------------------------------------------------------------
// HTTP

result::Results sampleResults() {
  // A small document with one run of one hop and one end-to-end time. Tests compare answers with
  // its JSON form, look for "run1" in the raw bytes, and rely on it holding a hop and a time that
  // no probe produced, so changing it affects several of them.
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

// Default options changed by `change`.
Options optionsWith(const std::function<void(Options&)>& change) {
  Options o;
  change(o);
  return o;
}

// A server on a free loopback port, serving on its own thread for one test.
class RunningServer {
 public:
  // Binding happens on the constructing thread before the serving thread starts, so the port the
  // kernel chose for ":0" is known when the constructor returns. The thread starter and the memory
  // trimmer can be replaced, which lets tests make thread creation fail or count the calls.
  explicit RunningServer(RunFunc run, Options options = {}, ThreadStarter startThread = StartThread,
                         std::function<void()> trimMemory = TrimFreeMemory)
      : server_(std::make_unique<Server>(std::move(run), options, std::move(startThread),
                                         std::move(trimMemory))) {
    Result<int> port = server_->Bind("127.0.0.1:0");
    // A gtest ASSERT cannot be used in a constructor, since it returns from the function. After a
    // failed bind the port stays 0 and the requests of the test then fail.
    EXPECT_TRUE(port.has_value()) << port.error().Message();
    port_ = port.value_or(0);
    thread_ = std::jthread([this] { served_ = server_->Serve(); });
  }
  // Stop has to come before the join, because Serve does not return on its own and the join would
  // wait for ever. Whatever the run function captures by reference must be declared before the
  // RunningServer, so that it still exists while the last requests end here.
  ~RunningServer() {
    server_->Stop();
    thread_.join();
  }

  Server& server() { return *server_; }
  // A client with generous time limits: the machine may be loaded.
  std::unique_ptr<httplib::Client> Client() const {
    // Each call makes a new client, so threads of a test can each take one and do not share a
    // connection or its state.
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
  // Declared last, so it is destroyed first: the thread writes served_ and uses server_, and both
  // must outlive it.
  std::jthread thread_;
};

// Wraps a function that does not look at the context. A test about cancelling or hanging up has to
// pass a RunFunc of its own, since a run made here cannot see that its request has ended.
RunFunc scripted(std::function<Result<result::Results>(const TracerouteParams&)> f) {
  return [f](const ContextPtr&, const TracerouteParams& p) { return f(p); };
}

// The ASSERT guards the dereferences below, because httplib gives an empty result when no answer
// came. It returns from this helper only; the calling test goes on.
void expectPlainError(const httplib::Result& res, int status, std::string_view body) {
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, status);
  EXPECT_EQ(res->body, body);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

// Paths match exactly: a trailing slash, another case or a longer word is a different path.
// "/health/../traceroute2" has to be a 404 whether or not the dots are resolved, since
// /traceroute2 does not exist either. For an unknown path the method does not matter, so a POST
// gets 404 and not 405.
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
  // /health never calls the run function, so a null one is enough.
  RunningServer s(nullptr);
  auto c = s.Client();
  httplib::Result first = c->Get("/health");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");
  static const std::regex body(
      R"re(\{"status":"healthy","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",)re"
      R"re("uptime":"[0-9.]+(ns|µs|ms|s)"\}\n)re");
  // The match covers the whole body, including the final newline, so an added field or a changed
  // order of fields fails here.
  EXPECT_TRUE(std::regex_match(first->body, body)) << first->body;

  // Gives the uptime something to grow by. The check below asks for 15 ms of these 20, which
  // leaves room for the rounding of the two printed values.
  std::this_thread::sleep_for(20ms);
  httplib::Result second = c->Get("/health");
  ASSERT_TRUE(second);
  // The unit changes with the size of the value, so both texts are turned into seconds before they
  // are subtracted: "1.5ms" becomes 1.5 * 1e-3 = 0.0015. EXPECT is used because ASSERT does not
  // work in a function that returns a value.
  auto uptime = [](const std::string& b) {
    std::string text = nlohmann::json::parse(b)["uptime"];
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, std::regex(R"(([0-9.]+)(ns|µs|ms|s))"))) << text;
    double scale = m[2] == "ns" ? 1e-9 : m[2] == "µs" ? 1e-6 : m[2] == "ms" ? 1e-3 : 1;
    return std::stod(m[1]) * scale;
  };
  EXPECT_GE(uptime(second->body) - uptime(first->body), 0.015);

  // A HEAD answer has the headers of the GET answer and no body.
  httplib::Result head = c->Head("/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(head->body, "");

  expectPlainError(c->Post("/health", "", "text/plain"), 405, "Method not allowed\n");
  expectPlainError(c->Delete("/health"), 405, "Method not allowed\n");
}

// Each case gets a server of its own whose run records the parameters it was called with and then
// plays the case's script. So a case checks two things: what the client is told, and whether the
// run was reached at all.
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
         // The joined error puts each message on its own line. The answer adds the prefix before
         // the first line and a newline after the last, which gives the two-line body expected
         // below.
         return Fail(
             *errors::Join({errors::New("run 1: no route"), errors::New("run 2: no route")}));
       },
       500, "Traceroute failed: run 1: no route\nrun 2: no route\n"},
      {"encoding", "GET", "/traceroute?target=x",
       [] {
         // JSON has no form for NaN, so the run succeeds and the encoding fails. A 500 can still
         // be sent, which means the document is encoded before the status line goes out.
         result::Results r = sampleResults();
         r.E2eProbe.Jitter = std::nan("");
         return Result<result::Results>(r);
       },
       500, "Failed to encode response: json: unsupported value: NaN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script runs on a thread of the server, so seen is written and read under the mutex.
    RunningServer s(scripted([&](const TracerouteParams& p) {
      std::lock_guard lock(mu);
      seen = p;
      return c.script();
    }));
    {
      // Clears what the previous case recorded, so that the check at the end speaks of this
      // request only.
      std::lock_guard lock(mu);
      seen.reset();
    }
    auto client = s.Client();
    httplib::Result res = c.method == "GET"    ? client->Get(c.target)
                          : c.method == "HEAD" ? client->Head(c.target)
                                               : client->Post(c.target, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      // The expected body is the compact encoding followed by one newline.
      EXPECT_EQ(res->body, *result::ToJSON(sampleResults(), false) + "\n");
      // This lock ends with the branch. The one after the branches takes the same mutex, which is
      // not recursive, so the two must not overlap.
      std::lock_guard lock(mu);
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->Hostname, "198.18.5.2");
      EXPECT_EQ(seen->Timeout, 500ms);
    } else if (c.method == "HEAD") {
      EXPECT_EQ(res->body, "");
    } else {
      expectPlainError(res, c.status, c.body);
    }
    // The run is reached exactly when the answer is a 200 or a 500. The 400 and 405 answers are
    // decided before it.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.has_value(), c.status == 200 || c.status == 500);
  }
}

// The real server answers an empty protocol at once, in the orchestration's words.
TEST(ServerHttp, EmptyProtocolFailsAtOnce) {
  // Uses the real orchestration instead of a script, because the check of the protocol being
  // tested is part of it.
  std::unique_ptr<Server> real = NewServer();
  Result<int> port = real->Bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  std::jthread serving([&] { (void)real->Serve(); });
  httplib::Client c("127.0.0.1", *port);
  c.set_read_timeout(20s);
  const auto begin = std::chrono::steady_clock::now();
  httplib::Result res = c.Get("/traceroute?target=127.0.0.1&protocol=");
  const auto took = std::chrono::steady_clock::now() - begin;
  // The server is stopped and its thread joined before the first ASSERT on the answer. An ASSERT
  // that returned earlier would destroy the jthread, whose join would wait for a Serve nobody has
  // stopped.
  real->Stop();
  serving.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(res->body.starts_with("Traceroute failed: unknown Protocol: \"\"")) << res->body;
  // Answered once and at once: no run or end-to-end probe started.
  EXPECT_EQ(res->body, "Traceroute failed: unknown Protocol: \"\"\n");
  // Wide enough for a loaded machine, yet shorter than the default timeout of 3 s, so even one
  // probe waiting for its answer would show.
  EXPECT_LT(took, 2s);
}

// ---------------------------------------------------------------------------------------
// Raw connections: what a client that is not a well-behaved library sends and sees.

UniqueFd dial(int port) {
  // Any failure, of the socket or of the connect, gives an invalid UniqueFd, so callers check
  // Valid() before they rely on the connection.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.Valid() || connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return UniqueFd();
  }
  return fd;
}

// send may take only part of the text, so the loop drops what was taken and goes on. An empty text
// returns true without sending anything, which the tables below use for silent clients.
bool sendText(int fd, std::string_view text) {
  while (!text.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the whole test program. With it, send returns an error and the caller sees false.
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// closed separates an ended connection from one that was still open when the time limit passed;
// data alone cannot tell them apart.
struct Received {
  std::string data;
  bool closed = false;  // the server closed (or reset) the connection
  std::chrono::milliseconds took{0};
};

// Reads until the server closes the connection or `limit` passes.
Received readUntilClosed(int fd, std::chrono::milliseconds limit) {
  // The limit has two uses. For a connection that must end it is an upper bound. For one that must
  // stay open it is how long to collect an answer, so callers pass 50 or 500 ms and then look at
  // closed. In the second use the whole limit is spent every time.
  Received r;
  const auto begin = std::chrono::steady_clock::now();
  const auto until = begin + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // Less than a millisecond left is rounded down to 0, and poll with 0 returns at once, so the
    // loop would spin; the minimum of 1 prevents that. A timeout or an interrupted poll goes back
    // to the loop condition, which decides whether time is left.
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly end and a negative value a reset. Both mean that nothing more will come, so
    // both count as closed.
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.data.append(buf, static_cast<size_t>(n));
  }
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begin);
  return r;
}

// The status code of an answer ("HTTP/1.1 404 Not Found..."), 0 when there is none.
int statusOf(std::string_view answer) {
  // "HTTP/1.1 " is 9 characters long and the code takes positions 9 to 11, hence the minimum of
  // 12. The result 0 matches no expected status, so a lost answer fails the comparison without a
  // check of its own.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}
std::string bodyOf(std::string_view answer) {
  // Takes everything after the first blank line, so when several answers came on one connection
  // the later ones are part of the result. Tests use this to show that nothing followed the first
  // answer.
  size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? "" : std::string(answer.substr(end + 4));
}

// An overload answer as it must come: a 503 with `body`, within a second, and the
// connection closed after it.
void expectBusyAtOnce(const Received& r, std::string_view body) {
  // The time is counted from the start of reading, not from the connect.
  EXPECT_TRUE(r.closed);
  EXPECT_LT(r.took, 1s);
  EXPECT_EQ(statusOf(r.data), 503);
  EXPECT_EQ(bodyOf(r.data), body);
}

// Sends `request` on a new connection and reads the answer until the server closes.
Received exchange(int port, std::string_view request, std::chrono::milliseconds limit = 10s) {
  // A failed dial or send gives an empty Received, whose closed is false and whose status reads as
  // 0. If the server keeps the connection open, the call lasts the whole limit, so most callers
  // send Connection: close or expect an answer that ends the connection.
  UniqueFd fd = dial(port);
  if (!fd.Valid() || !sendText(fd.Get(), request)) return {};
  return readUntilClosed(fd.Get(), limit);
}

// Sends each of 10 methods to each of 5 paths, 50 requests in all, and works out the expected
// answer from the path first and the method second. An unknown path is therefore a 404 for any
// method, and 405 is kept for the two known paths.
TEST(ServerHttp, EveryMethodOnEveryPath) {
  // Atomic because the run executes on a thread of the server while the test reads the count.
  std::atomic<int> runs = 0;
  RunningServer s(scripted([&](const TracerouteParams&) {
    ++runs;
    return Result<result::Results>(sampleResults());
  }));
  const std::vector<std::string> methods = {"GET",    "HEAD",    "POST",  "PUT",     "PATCH",
                                            "DELETE", "OPTIONS", "TRACE", "CONNECT", "PROPFIND"};
  const std::vector<std::string> paths = {"/health", "/traceroute?target=x", "/nothing", "/",
                                          "/health/"};
  for (const std::string& method : methods) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(method + " " + path);
      const bool health = path == "/health";
      const bool traceroute = path.starts_with("/traceroute");
      // Starts from the answer for an unknown path. A known path turns it into 405, and an
      // accepted method on that path into 200.
      int want = 404;
      std::string body = "404 page not found\n";
      if (health || traceroute) {
        want = 405;
        body = "Method not allowed\n";
      }
      if ((health && (method == "GET" || method == "HEAD")) || (traceroute && method == "GET")) {
        want = 200;
      }
      // No Content-Length: a body-less POST as curl -X POST sends it is answered at once.
      Received r = exchange(
          s.port(),
          fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", method, path));
      EXPECT_TRUE(r.closed);
      EXPECT_LT(r.took, 2s);
      EXPECT_EQ(statusOf(r.data), want) << r.data;
      // HEAD has no body whatever the status, so its error answers are checked for emptiness and
      // not for the text.
      if (method == "HEAD") {
        EXPECT_EQ(bodyOf(r.data), "");
      } else if (want != 200) {
        EXPECT_EQ(bodyOf(r.data), body);
        EXPECT_NE(r.data.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
      }
    }
  }
  // Of the 50 requests one reached the run, so a refused method has no effect beyond its answer.
  EXPECT_EQ(runs.load(), 1);  // GET /traceroute only
}

// /probe runs the /traceroute request (its parameters, limits and errors) fitted into the
// scrape timeout (10 s without the header) and answers metrics; a failed run is a 200 with success
// 0; /metrics then counts what was served.
TEST(ServerMetricsHttp, ProbeAndMetricsAnswer) {
  // Guards both seen and fail, which the run uses on a thread of the server.
  std::mutex mu;
  std::vector<TracerouteParams> seen;
  bool fail = false;
  RunningServer s(scripted([&](const TracerouteParams& p) -> Result<result::Results> {
    std::lock_guard lock(mu);
    seen.push_back(p);
    if (fail) return Fail(errors::New("run 1: no route"));
    return sampleResults();
  }));
  auto c = s.Client();
  constexpr std::string_view kType = "text/plain; version=0.0.4; charset=utf-8";

  // Without Prometheus's header, the probe is planned for its default 10 s scrape timeout.
  httplib::Result ok = c->Get("/probe?target=198.18.5.2&protocol=icmp");
  ASSERT_TRUE(ok) << httplib::to_string(ok.error());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), kType);
  EXPECT_NE(ok->body.find("\ntrelvik_probe_success 1\n"), std::string::npos) << ok->body;
  EXPECT_NE(ok->body.find("# TYPE trelvik_probe_duration_seconds gauge"), std::string::npos);
  {
    // The lock is confined to this block. The scripted run takes the same mutex, so holding it
    // across the next request would block that request until the client gave up.
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Protocol, "icmp");
    // A scrape's default of 10 end-to-end probes, spread over the run's time, does not
    // fit into 10 s with the default 30 TTLs and 3 s timeout: the plan shortened it.
    EXPECT_GT(seen[0].E2eQueries, 0);
    // The upper bound is below the default of 10, so an unshortened plan fails here; the lower
    // bound shows that shortening did not drop the end-to-end probes altogether.
    EXPECT_LT(seen[0].E2eQueries, 10);
    EXPECT_LE(seen[0].Timeout, 10s);
  }
  EXPECT_NE(ok->body.find("\ntrelvik_probe_shortened 1\n"), std::string::npos) << ok->body;

  {
    std::lock_guard lock(mu);
    fail = true;
  }
  httplib::Result failed = c->Get("/probe?target=x&e2e-queries=3");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  EXPECT_NE(failed->body.find("\ntrelvik_probe_success 0\n"), std::string::npos) << failed->body;
  // A failed run has no document, so no series about hops may appear next to success 0.
  EXPECT_EQ(failed->body.find("trelvik_hop_"), std::string::npos);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].E2eQueries, 3);  // asked for, and it fits 10 s
  }

  expectPlainError(c->Get("/probe?protocol=udp"), 400,
                   "Invalid parameters: missing required parameter: target\n");
  // An unknown protocol is a 400 here, as a wrong configuration of the scrape. On /traceroute the
  // same mistake is a 500 in the words of the orchestration.
  expectPlainError(c->Get("/probe?target=x&protocol=sctp"), 400,
                   "Invalid parameters: unknown Protocol: \"sctp\"\n");
  expectPlainError(c->Post("/probe?target=x", "", "text/plain"), 405, "Method not allowed\n");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), 2u);  // refused requests ran nothing
  }

  httplib::Result m = c->Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->get_header_value("Content-Type"), kType);
  // The counts follow from the requests above: two 200s, one of them for the failed run; two 400s,
  // for the missing target and for sctp; one 405 for the POST. The single request in flight is
  // this /metrics request itself.
  for (std::string_view want :
       {"trelvik_http_requests_total{code=\"200\",path=\"/probe\"} 2",
        "trelvik_http_requests_total{code=\"400\",path=\"/probe\"} 2",
        "trelvik_http_requests_total{code=\"405\",path=\"/probe\"} 1",
        "trelvik_traceroute_failures_total{kind=", "trelvik_http_requests_in_flight 1",
        "process_resident_memory_bytes ", "process_open_fds "}) {
    EXPECT_NE(m->body.find(want), std::string::npos) << want << "\n" << m->body;
  }
  expectPlainError(c->Post("/metrics", "", "text/plain"), 405, "Method not allowed\n");
}

// A UDP driver over a scripted network: every probe is answered by the router of its TTL,
// except that the probe of `failAt` gets a socket error back, which ends the run. A read
// with nothing queued waits its timeout, as a socket read does.
class failingDriver : public common::TracerouteDriver {
 public:
  // Sending and receiving are tied by a queue: SendProbe appends the TTL and ReceiveProbe answers
  // the oldest one. With failAt 3, TTLs 1 and 2 are answered and TTL 3 is sent but ends in an
  // error, which makes 3 probes sent and 2 answered.
  explicit failingDriver(uint8_t failAt) : failAt_(failAt) {}
  common::TracerouteDriverInfo GetDriverInfo() override {
    return {.SupportsParallel = false, .Protocol = common::ProbeProtocol::kUDP};
  }
  Result<void> SendProbe(uint8_t ttl) override {
    sentAt_ = std::chrono::steady_clock::now();
    queued_.push_back(ttl);
    return {};
  }
  Result<common::ProbeResponsePtr> ReceiveProbe(Duration timeout) override {
    // An empty queue gives the special no-packet error after the full timeout. It is a different
    // error type from the one for failAt below, because nothing having arrived is normal while a
    // failed socket ends the run.
    if (queued_.empty()) {
      std::this_thread::sleep_for(timeout);
      return Fail(common::ReceiveProbeNoPktError::New(errors::New("read timeout")));
    }
    const uint8_t ttl = queued_.front();
    queued_.erase(queued_.begin());
    if (ttl == failAt_) return Fail(errors::New("socket closed"));
    // No hop is marked as the destination, so the run can end early only through the error at
    // failAt.
    return std::make_shared<const common::ProbeResponse>(
        common::ProbeResponse{.TTL = ttl,
                              .IP = IPAddr::V4(198, 18, ttl, 1),
                              .RTT = std::chrono::steady_clock::now() - sentAt_,
                              .IsDest = false});
  }

 private:
  const uint8_t failAt_;
  std::vector<uint8_t> queued_;
  SteadyTime sentAt_{};
};

// /metrics counts the probes that went out, also for a request that failed, and not the hops
// and end-to-end figures of a document.
TEST(ServerMetricsHttp, MetricsCountProbesSentNotDocumentHops) {
  RunningServer s(scripted([](const TracerouteParams& p) -> Result<result::Results> {
    // The host name chooses between the two situations: one really runs the probing code over the
    // scripted driver and fails, the other returns a finished document without touching a driver.
    if (p.Hostname != "198.18.5.2") return sampleResults();  // a document, no probe sent
    // The run may go up to TTL 30, so stopping after three probes is the work of the driver's
    // error.
    failingDriver driver(3);
    auto got = common::TracerouteSerial(
        Background(), driver,
        common::TracerouteParams{
            .MinTTL = 1, .MaxTTL = 30, .TracerouteTimeout = 1s, .PollFrequency = 10ms});
    if (!got) return Fail(got.error());
    return sampleResults();
  }));
  auto c = s.Client();
  // Reads both counters from one /metrics answer. A series that is not there becomes -1, which the
  // ASSERT on the first reading catches, so a renamed metric does not look like a count that
  // stands still.
  auto counts = [&] {
    httplib::Result m = c->Get("/metrics");
    EXPECT_TRUE(m);
    const auto e = metrics::testing::ParseExposition(m ? m->body : "");
    return std::pair{e.Value(R"(trelvik_probes_sent_total{protocol="udp"})").value_or(-1),
                     e.Value(R"(trelvik_probe_answers_total{protocol="udp"})").value_or(-1)};
  };
  // The test compares differences from this first reading, so probes counted earlier do not
  // matter.
  const auto [sent0, answered0] = counts();
  ASSERT_GE(sent0, 0);

  httplib::Result failed = c->Get("/traceroute?target=198.18.5.2&protocol=udp");
  ASSERT_TRUE(failed) << httplib::to_string(failed.error());
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "Traceroute failed: ReceiveProbe() failed: socket closed\n");
  const auto [sent1, answered1] = counts();
  // TTLs 1, 2 and 3 went out and only the first two were answered. The probe whose read failed
  // still counts as sent.
  EXPECT_EQ(sent1 - sent0, 3);
  EXPECT_EQ(answered1 - answered0, 2);

  // One hop and one end-to-end time in the document, nothing on the wire: nothing counted.
  httplib::Result ok = c->Get("/traceroute?target=198.18.5.3&protocol=udp");
  ASSERT_TRUE(ok) << httplib::to_string(ok.error());
  EXPECT_EQ(ok->status, 200);
  const auto [sent2, answered2] = counts();
  EXPECT_EQ(sent2, sent1);
  EXPECT_EQ(answered2, answered1);
}

TEST(ServerHttp, ARequestWithABodyEndsItsConnection) {
  RunningServer s(nullptr);
  // The body is never read, so nothing after it can be taken for a request.
  Received r = exchange(s.port(),
                        "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n"
                        "GET /nothing HTTP/1.1\r\n\r\nxxxxx");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(statusOf(r.data), 405);
  EXPECT_NE(r.data.find("Connection: close\r\n"), std::string::npos) << r.data;
  EXPECT_EQ(r.data.find("404"), std::string::npos) << r.data;
}

// These requests parse without error and lie within the limits, but name a protocol or method no
// run knows. They get a 500, and the count shows that the run function was not called for them.
TEST(ServerHttp, RequestsNoRunCanServeFailAtOnce) {
  std::atomic<int> runs = 0;
  RunningServer s(scripted([&](const TracerouteParams&) {
    ++runs;
    return Result<result::Results>(sampleResults());
  }));
  struct Case {
    std::string query;
    std::string body;  // empty: runs and answers 200
  };
  // Names are compared exactly, so UDP and SYN in capitals are unknown. The line break in sctp%0A
  // comes back escaped, which keeps the error on one line. An empty tcp-method is accepted, while
  // an empty protocol is not.
  const std::vector<Case> cases = {
      {"protocol=", "Traceroute failed: unknown Protocol: \"\"\n"},
      {"protocol=UDP", "Traceroute failed: unknown Protocol: \"UDP\"\n"},
      {"protocol=sctp%0A", "Traceroute failed: unknown Protocol: \"sctp\\n\"\n"},
      {"protocol=tcp&tcp-method=fin", "Traceroute failed: unexpected TCPMethod: fin\n"},
      {"protocol=tcp&tcp-method=SYN", "Traceroute failed: unexpected TCPMethod: SYN\n"},
      {"protocol=tcp&tcp-method=", ""},
      {"protocol=tcp&tcp-method=prefer_sack", ""},
      {"protocol=tcp&tcp-method=syn_socket", ""},
      {"protocol=udp&tcp-method=fin", ""},  // the method matters to TCP only
      {"protocol=icmp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    runs = 0;
    httplib::Result res = s.Client()->Get("/traceroute?target=x&" + c.query);
    ASSERT_TRUE(res);
    if (c.body.empty()) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(runs.load(), 1);
    } else {
      expectPlainError(res, 500, c.body);
      EXPECT_EQ(runs.load(), 0);
    }
  }
}

// Waits (bounded) until `n` callers have arrived, then lets them all go.
class Rendezvous {
 public:
  // The count of arrivals only grows and a release is permanent, so one object serves one test.
  // With n larger than the number of callers, such as 1000, runs stay blocked until Release, which
  // lets a test hold request slots for as long as it needs.
  explicit Rendezvous(int n) : n_(n) {}
  // Counts the caller and then blocks until n have arrived, Release was called or the limit has
  // passed; false means the limit. A limit of 0 ms only reports the arrival and does not hold the
  // run up.
  bool Arrive(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    ++arrived_;
    // Wakes both the other arrivals and a test in WaitArrived, since they wait on the same
    // condition variable with different conditions.
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n_ || released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits for arrivals without counting the caller as one. Tests use it to be sure that runs have
  // begun, and their slots are taken, before they go on.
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
  // Declared before the server so that it outlives the runs that wait on it.
  Rendezvous all(kRequests);
  RunningServer s(scripted([&](const TracerouteParams&) -> Result<result::Results> {
    // The 15 s are shorter than the client's read timeout of 20 s, so requests that do not overlap
    // show up as a 500 and not as a client that gave up.
    if (!all.Arrive(15s)) return Fail(errors::New("requests did not overlap"));
    return sampleResults();
  }));
  // Each thread writes only its own element, so no lock is needed.
  std::vector<int> status(kRequests, 0);
  {
    // The end of this block joins the client threads, and only then are the statuses read.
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
                    // The run ends after 20 s even without Release, so a test that fails halfway
                    // can still stop its server.
                    slow.Arrive(20s);
                    return sampleResults();
                  }),
                  optionsWith([](Options& o) { o.MaxConnections = 2; }));
  std::vector<int> status(2, 0);
  std::vector<std::jthread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      httplib::Result res = s.Client()->Get("/traceroute?target=x");
      status[i] = res ? res->status : -1;
    });
  }
  // Both slots must be known to be taken before the third request is sent; otherwise that request
  // could get one of them.
  ASSERT_TRUE(slow.WaitArrived(2, 15s));
  // Even /health is refused here: the limit applies to what is being served, whatever the path.
  httplib::Result busy = s.Client()->Get("/health");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "Server busy: 2 connections are being served, the limit is 2\n");
  EXPECT_EQ(busy->get_header_value("Connection"), "close");
  EXPECT_EQ(busy->get_header_value("X-Content-Type-Options"), "nosniff");
  slow.Release();
  // Destroying the threads joins them, which makes the statuses complete and readable.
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
  // Stands for a system that has run out of threads. The starter returns an error value, as the
  // real one is expected to, and the server has to turn it into an answer.
  ThreadStarter noThreads = [](std::function<void()>) -> Result<std::jthread> {
    return Fail(errors::Wrap("cannot start thread", errors::FromErrno(EAGAIN)));
  };
  int runs = 0;
  RunningServer s(scripted([&](const TracerouteParams&) {
                    ++runs;
                    return Result<result::Results>(sampleResults());
                  }),
                  Options{}, noThreads);
  // Repeated to show that a failed start does not keep the slot or stop the serving loop.
  for (int i = 0; i < 3; ++i) {
    httplib::Result res = s.Client()->Get("/traceroute?target=x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    // The text is built in layers: the busy prefix, the failed task, the starter's own message and
    // the system's words for EAGAIN.
    EXPECT_EQ(res->body,
              "Server busy: cannot start task: cannot start thread: Resource temporarily "
              "unavailable\n");
    EXPECT_EQ(res->get_header_value("Connection"), "close");
  }
  EXPECT_EQ(runs, 0);
}

TEST(ServerConcurrency, BusyAnswersNeverWaitForTheirClients) {
  Rendezvous slow(1000);  // released by the test
  RunningServer s(scripted([&](const TracerouteParams&) -> Result<result::Results> {
                    slow.Arrive(20s);
                    return sampleResults();
                  }),
                  optionsWith([](Options& o) { o.MaxConnections = 1; }));
  // Occupies the only slot until Release. It is declared after the server, so its join comes
  // before the server is stopped, also when the test ends early.
  std::jthread holder([&] { (void)s.Client()->Get("/traceroute?target=x"); });
  ASSERT_TRUE(slow.WaitArrived(1, 15s));
  // Clients past the limit that never send a byte: each is answered and closed at once,
  // and none of them holds up the next connection.
  std::vector<UniqueFd> idle;
  // All 20 are opened before the first one is read, so the server has to deal with them while none
  // of their clients does anything.
  for (int i = 0; i < 20; ++i) idle.push_back(dial(s.port()));
  for (const UniqueFd& fd : idle) {
    ASSERT_TRUE(fd.Valid());
    Received r = readUntilClosed(fd.Get(), 5s);
    expectBusyAtOnce(r, "Server busy: 1 connections are being served, the limit is 1\n");
    EXPECT_NE(r.data.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(r.data.find("Keep-Alive"), std::string::npos);
  }
  // A client that sends its request and keeps the connection open gets its answer and the
  // end of the connection, not a keep-alive.
  Received r = exchange(s.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  EXPECT_TRUE(r.closed);
  EXPECT_LT(r.took, 1s);
  EXPECT_EQ(statusOf(r.data), 503);
  // Lets the holder's run end; without it the holder's join would wait for the 20 s limit of the
  // run.
  slow.Release();
}

// With one slot and a read limit of 300 ms, each case leaves its request head unfinished in
// another way. The server must end the connection itself and then serve a complete request.
TEST(ServerLimits, SlowClientsAreDroppedAndFreeTheirSlot) {
  RunningServer s(scripted([](const TracerouteParams&) { return sampleResults(); }),
                  optionsWith([](Options& o) {
                    o.MaxConnections = 1;
                    o.RequestReadTimeout = 300ms;
                  }));
  struct Case {
    std::string name;
    std::string sent;  // sent at once
    bool trickle;      // then one more byte every 50 ms
  };
  const std::vector<Case> cases = {
      {"silent", "", false},
      {"half a request line", "GET /trace", false},
      {"headers never end", "GET /health HTTP/1.1\r\nHost: x\r\n", false},
      {"one byte at a time", "GET /health HTTP/1.1\r\nHost: x\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = dial(s.port());
    ASSERT_TRUE(fd.Valid());
    ASSERT_TRUE(sendText(fd.Get(), c.sent));
    Received r;
    if (c.trickle) {
      // Sends for up to 100 * 50 ms = 5 s, far beyond the 300 ms. The connection can end in that
      // time only if the limit covers the whole head and is not started again by each byte.
      // Reading for 50 ms between the bytes is also what sets their pace.
      for (int i = 0; i < 100 && !r.closed; ++i) {
        if (!sendText(fd.Get(), "X")) break;
        r = readUntilClosed(fd.Get(), 50ms);
      }
      // The loop also stops when a send fails, before a read has seen the end. In that case
      // another send fails too, and that counts as closed.
      EXPECT_TRUE(r.closed || !sendText(fd.Get(), "X"));
    } else {
      r = readUntilClosed(fd.Get(), 5s);
      EXPECT_TRUE(r.closed);
      EXPECT_LT(r.took, 2s);
    }
    // Which answer a dropped client gets, if it gets one, is left open; an unfinished request must
    // just not be served.
    EXPECT_NE(statusOf(r.data), 200) << r.data;
    // The only connection slot is free again (bounded wait for the connection thread's
    // bookkeeping), although the client has not closed its end.
    for (int i = 0; i < 100 && s.server().ActiveConnections() > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(s.server().ActiveConnections(), 0);
    httplib::Result res = s.Client()->Get("/traceroute?target=x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

// Opens one connection for each way a client can wait without a request being served: no
// byte sent, half a request line, headers that have not ended, and a kept-alive connection
// after one answered request.
std::vector<UniqueFd> waitingClients(int port) {
  // The order of the result matters to its callers: 0 is silent, 1 has half a request line, 2
  // lacks the line that ends its headers, 3 is kept alive.
  std::vector<UniqueFd> fds;
  for (std::string_view sent : {"", "GET /trace", "GET /health HTTP/1.1\r\nHost: x\r\n"}) {
    fds.push_back(dial(port));
    EXPECT_TRUE(fds.back().Valid() && sendText(fds.back().Get(), sent));
  }
  fds.push_back(dial(port));
  EXPECT_TRUE(sendText(fds.back().Get(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reads the first answer off the connection, so that a later read sees only the answer to the
  // next request. The connection must still be open after 500 ms, or it would not be a waiting
  // one.
  Received r = readUntilClosed(fds.back().Get(), 500ms);
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(statusOf(r.data), 200);
  return fds;
}

TEST(ServerLimits, WaitingConnectionsHoldNoSlot) {
  RunningServer s(scripted([](const TracerouteParams&) { return sampleResults(); }),
                  optionsWith([](Options& o) { o.MaxConnections = 1; }));
  std::vector<UniqueFd> waiting = waitingClients(s.port());
  // Four connections are open while the count is 0: it covers requests being served, not open
  // connections.
  EXPECT_EQ(s.server().ActiveConnections(), 0);
  // The only slot is free for requests, one after the other, while all of them wait.
  for (int i = 0; i < 3; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    httplib::Result res = s.Client()->Get("/traceroute?target=x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  }
  // The waiting ones are still served when their requests complete.
  for (size_t i : {size_t{2}, size_t{3}}) {
    ASSERT_TRUE(sendText(waiting[i].Get(), i == 2 ? "\r\n" : "GET /health HTTP/1.1\r\n\r\n"));
    Received r = readUntilClosed(waiting[i].Get(), 500ms);
    EXPECT_EQ(statusOf(r.data), 200) << i;
  }
}

TEST(ServerConcurrency, OnlyRequestsThatProbeStartAThread) {
  std::atomic<int> started = 0;
  // Counts and then starts the thread as usual, so the server behaves normally while the test sees
  // how often it asked for one.
  ThreadStarter counting = [&](std::function<void()> body) {
    ++started;
    return StartThread(std::move(body));
  };
  RunningServer s(scripted([](const TracerouteParams&) { return sampleResults(); }), Options{},
                  counting);
  // Connections waiting in every way, and answers that probe nothing: no thread.
  std::vector<UniqueFd> waiting = waitingClients(s.port());
  for (const char* path : {"/health", "/metrics", "/nowhere"}) {
    httplib::Result res = s.Client()->Get(path);
    ASSERT_TRUE(res) << path;
  }
  // This covers the /health request that waitingClients sent as well as the three paths above, so
  // these answers were all produced without an extra thread.
  EXPECT_EQ(started.load(), 0);
  // A traceroute runs on a thread of its own, also when its path is written with an escape.
  for (std::string_view path : {"/traceroute", "/trace%72oute"}) {
    Received r = exchange(
        s.port(),
        fmt::format("GET {}?target=x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path), 5s);
    EXPECT_EQ(statusOf(r.data), 200) << path;
  }
  EXPECT_EQ(started.load(), 2);
}

TEST(ServerMemory, FreeMemoryIsTrimmedWhenQuietAfterProbingOrAfterManyConnectionsEnded) {
  std::atomic<int> trims = 0;
  RunningServer s(scripted([](const TracerouteParams&) { return sampleResults(); }), Options{},
                  StartThread, [&] { ++trims; });
  // Waits up to 5 s for `n` trims; the loop trims half a second after it falls quiet.
  auto trimmedTimes = [&](int n) {
    for (int i = 0; i < 100 && trims.load() < n; ++i) std::this_thread::sleep_for(50ms);
    return trims.load();
  };
  auto health = [&](int times) {
    for (int i = 0; i < times; ++i) {
      Received r =
          exchange(s.port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      ASSERT_EQ(statusOf(r.data), 200);
    }
  };

  // A few polls of /health on an idle server: no trim.
  health(10);
  // A second is twice the quiet time the server waits for, so a trim that was due would have
  // happened by now.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(trims.load(), 0);
  // A request on a worker: one trim once the server is quiet.
  Received r = exchange(
      s.port(), "GET /traceroute?target=x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(r.data), 200);
  EXPECT_EQ(trimmedTimes(1), 1);
  // Many connections ending after that trim (the clients that waited beside a busy
  // spell): one more.
  health(64);
  EXPECT_EQ(trimmedTimes(2), 2);
  // Another quiet second adds nothing: trimming happens once after a busy spell and is not
  // repeated while the server is idle.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(trims.load(), 2);
}

TEST(ServerConcurrency, RequestsRunAtTheServersOwnPriority) {
  // The accepting thread may run ahead of the server's priority (when it may raise it);
  // the threads of requests, which inherit their creator's, must not.
  errno = 0;
  // -1 is a valid priority as well as the error value, so errno is cleared before the call and
  // checked after it. The thread's own id is passed because on Linux the value belongs to a
  // thread.
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  ASSERT_EQ(errno, 0);
  // 100 lies outside the range of priorities, -20 to 19, so a run that never happened cannot look
  // like an equal priority.
  std::atomic<int> seen = 100;
  RunningServer s(scripted([&](const TracerouteParams&) {
    seen = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return Result<result::Results>(sampleResults());
  }));
  httplib::Result res = s.Client()->Get("/traceroute?target=x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(seen.load(), own);
}

TEST(ServerHttp, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer s(scripted([](const TracerouteParams&) { return sampleResults(); }));
  // Sent in one piece: answered on the accepting thread, on a thread of its own, and on the
  // accepting thread again, each after the one before.
  UniqueFd fd = dial(s.port());
  // Only the last request asks for the connection to be closed, so the read ends soon after the
  // third answer and does not use up its 5 s.
  ASSERT_TRUE(sendText(fd.Get(),
                       "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /traceroute?target=x HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  Received r = readUntilClosed(fd.Get(), 5s);
  EXPECT_TRUE(r.closed);
  std::vector<int> statuses;
  // Finds each status line in turn by searching on from just past the previous one, so the order
  // of the list is the order in which the answers arrived.
  for (size_t at = r.data.find("HTTP/1.1 "); at != std::string::npos;
       at = r.data.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(statusOf(std::string_view(r.data).substr(at)));
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 404})) << r.data;
  // "run1" occurs only in the sample document, so the second answer really has the traceroute's
  // body.
  EXPECT_NE(r.data.find("\"run1\""), std::string::npos);
}

TEST(ServerConcurrency, WaitingConnectionsAreBoundedApart) {
  RunningServer s(scripted([](const TracerouteParams&) { return sampleResults(); }),
                  optionsWith([](Options& o) {
                    o.MaxConnections = 1;
                    o.MaxWaitingConnections = 2;
                  }));
  // Three waiting connections fill the bound of open connections (1 + 2); they are accepted
  // in order, before the next one.
  std::vector<UniqueFd> waiting;
  // Three ways of waiting, the last with an unfinished head, all count alike towards the bound of
  // open connections.
  for (std::string_view sent : {"", "", "GET /health HTTP/1.1\r\n"}) {
    waiting.push_back(dial(s.port()));
    ASSERT_TRUE(waiting.back().Valid() && sendText(waiting.back().Get(), sent));
  }
  // No slot is taken at this point, so the refusal comes from the number of open connections. Its
  // text says "are open", where the limit on requests says "are being served".
  Received r = exchange(s.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  expectBusyAtOnce(r, "Server busy: 3 connections are open, the limit is 3\n");
  // One of them goes away: its place is free again (bounded wait for its thread to end).
  waiting.pop_back();
  int status = 0;
  // Until the server has noticed the closed connection, each try is refused with a 503. The loop
  // asks again every 10 ms, up to 100 times.
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(10ms);
    status = statusOf(
        exchange(s.port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s)
            .data);
  }
  EXPECT_EQ(status, 200);
}

TEST(ServerConcurrency, ARequestArrivingWhileEverySlotIsTakenIsAnsweredBusy) {
  Rendezvous slow(1000);  // released by the test
  std::atomic<int> runs = 0;
  RunningServer s(scripted([&](const TracerouteParams&) -> Result<result::Results> {
                    ++runs;
                    slow.Arrive(20s);
                    return sampleResults();
                  }),
                  optionsWith([](Options& o) { o.MaxConnections = 1; }));
  // Accepted and served once while the slot was free; its next request comes while the slot
  // is taken.
  UniqueFd early = dial(s.port());
  ASSERT_TRUE(sendText(early.Get(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reads the first answer off the connection, so the busy answer checked below is the one to the
  // second request.
  ASSERT_EQ(statusOf(readUntilClosed(early.Get(), 500ms).data), 200);
  std::jthread holder([&] { (void)s.Client()->Get("/traceroute?target=x"); });
  ASSERT_TRUE(slow.WaitArrived(1, 15s));
  ASSERT_TRUE(sendText(early.Get(), "GET /traceroute?target=y HTTP/1.1\r\nHost: x\r\n\r\n"));
  Received r = readUntilClosed(early.Get(), 5s);
  // The request is refused at once and not queued for the slot, and its connection ends although
  // it had been kept alive until then.
  expectBusyAtOnce(r, "Server busy: 1 connections are being served, the limit is 1\n");
  EXPECT_NE(r.data.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(r.data.find("Retry-After: 1\r\n"), std::string::npos);
  // Only the holder's request ran; the refused one did not reach the run function.
  EXPECT_EQ(runs.load(), 1);
  slow.Release();
}

TEST(ServerLimits, OversizedRequestLinesAndHeaders) {
  std::atomic<int> runs = 0;
  RunningServer s(scripted([&](const TracerouteParams&) {
    ++runs;
    return Result<result::Results>(sampleResults());
  }));
  std::string manyHeaders;
  // 150 lines of about 10 bytes come to less than 2 kB, so only their number can be too much.
  for (int i = 0; i < 150; ++i) manyHeaders += fmt::format("X-H{}: v\r\n", i);
  std::string bulkyHeaders;
  // 90 lines of about 909 bytes come to roughly 82 kB. Each line is far shorter than the 8000-byte
  // one accepted below, so it is the total that is refused.
  for (int i = 0; i < 90; ++i)
    bulkyHeaders += fmt::format("X-H{}: {}\r\n", i, std::string(900, 'v'));
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // A request line that is too long is a 414, and anything too large in the headers is a 431. The
  // bounds for one line lie between the accepted case, with 8000 characters in both the target and
  // a header, and the refused ones with 9000.
  const std::vector<Case> cases = {
      {"long request line",
       fmt::format("GET /traceroute?target={} HTTP/1.1\r\nHost: x\r\n\r\n", std::string(9000, 'a')),
       414, "414 URI Too Long\n"},
      {"long header line",
       fmt::format("GET /traceroute?target=x HTTP/1.1\r\nX-Big: {}\r\n\r\n",
                   std::string(9000, 'b')),
       431, "431 Request Header Fields Too Large\n"},
      {"too many header lines", "GET /traceroute?target=x HTTP/1.1\r\n" + manyHeaders + "\r\n", 431,
       "431 Request Header Fields Too Large\n"},
      {"too many header bytes", "GET /traceroute?target=x HTTP/1.1\r\n" + bulkyHeaders + "\r\n",
       431, "431 Request Header Fields Too Large\n"},
      {"within the bounds",
       fmt::format("GET /traceroute?target={} HTTP/1.1\r\nX-Big: {}\r\nConnection: close\r\n\r\n",
                   std::string(8000, 'a'), std::string(8000, 'b')),
       200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs = 0;
    Received r = exchange(s.port(), c.request, 10s);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(statusOf(r.data), c.status) << r.data.substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(bodyOf(r.data), c.body);
      // An oversized request is refused before the run function is called.
      EXPECT_EQ(runs.load(), 0);
    } else {
      EXPECT_EQ(runs.load(), 1);
    }
  }
}

// Walks through no header, near misses and the right token. A token one character short or long,
// another scheme and a bare token are all 401, while the name of the scheme may be written in any
// case.
TEST(ServerAuth, TokenGuardsEveryPathButHealth) {
  std::atomic<int> runs = 0;
  RunningServer s(scripted([&](const TracerouteParams&) {
                    ++runs;
                    return Result<result::Results>(sampleResults());
                  }),
                  optionsWith([](Options& o) { o.AuthToken = "s3cr3t-T0ken"; }));
  std::vector<std::string> logged;
  std::mutex logMu;
  // At the most detailed level the server writes whatever it would ever log, which gives the
  // search for the token the most lines to look at.
  log::SetLogLevel(log::LogLevel::Trace);
  // The writer is called from threads of the server, hence the mutex. It refers to local
  // variables, so it has to be removed before they go out of scope.
  log::SetWriter([&](std::string_view l) {
    std::lock_guard lock(logMu);
    logged.emplace_back(l);
  });
  struct Case {
    std::string path;
    std::string authorization;  // empty: no header
    int status;
  };
  // An unknown path is a 401 without the token and a 404 with it, so the token is checked before
  // the path is looked up. /health ignores the header altogether, even a wrong one.
  const std::vector<Case> cases = {
      {"/traceroute?target=x", "", 401},
      {"/traceroute?target=x", "Bearer wrong", 401},
      {"/traceroute?target=x", "Bearer s3cr3t-T0ke", 401},
      {"/traceroute?target=x", "Bearer s3cr3t-T0ken2", 401},
      {"/traceroute?target=x", "Basic s3cr3t-T0ken", 401},
      {"/traceroute?target=x", "s3cr3t-T0ken", 401},
      {"/traceroute?target=x", "Bearer s3cr3t-T0ken", 200},
      {"/traceroute?target=x", "bearer s3cr3t-T0ken", 200},
      {"/nothing", "", 401},
      {"/nothing", "Bearer s3cr3t-T0ken", 404},
      {"/health", "", 200},
      {"/health", "Bearer wrong", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.authorization);
    runs = 0;
    httplib::Headers headers;
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    httplib::Result res = s.Client()->Get(c.path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Only the traceroute requests with the right token call the run function; a 200 from /health
    // does not.
    EXPECT_EQ(runs.load(), c.status == 200 && c.path != "/health" ? 1 : 0);
    if (c.status == 401) {
      expectPlainError(res, 401, "Unauthorized\n");
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
    }
  }
  log::SetWriter(nullptr);
  log::testing::Reset();
  std::lock_guard lock(logMu);
  // Without a single logged line the search below would pass without having checked anything.
  EXPECT_FALSE(logged.empty());
  for (const std::string& l : logged) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
}

TEST(ServerLifecycle, StopEndsRequestsInProgress) {
  Rendezvous started(1);
  RunningServer s([&](const ContextPtr& ctx, const TracerouteParams&) -> Result<result::Results> {
    // Reports that the run has begun and goes on at once, since the limit is 0.
    started.Arrive(0ms);
    // WaitFor returns true when the context ended within the time and false when the time passed
    // first. So a run that nobody cancels ends as a success after 20 s, which the status check
    // would catch.
    if (!ctx->WaitFor(20s)) return sampleResults();
    return Fail(*ctx->Err());
  });
  std::optional<httplib::Result> res;
  std::jthread client([&] { res = s.Client()->Get("/traceroute?target=x"); });
  ASSERT_TRUE(started.WaitArrived(1, 15s));
  auto begin = std::chrono::steady_clock::now();
  s.server().Stop();
  client.join();
  // 10 s is half the run's own length, so a shorter time means that Stop cancelled the run and did
  // not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  ASSERT_TRUE(res.has_value() && *res);
  // The client gets a complete 500 answer with the reason, not a cut connection.
  EXPECT_EQ((*res)->status, 500);
  EXPECT_EQ((*res)->body, "Traceroute failed: context canceled\n");
}

// Uses Server directly, because RunningServer does not show what Serve returned.
TEST(ServerLifecycle, StopDoesNotWaitForWaitingClients) {
  Server server(scripted([](const TracerouteParams&) { return sampleResults(); }), Options{});
  Result<int> port = server.Bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  std::optional<Result<void>> served;
  std::jthread serving([&] { served = server.Serve(); });
  std::vector<UniqueFd> waiting = waitingClients(*port);
  const auto begin = std::chrono::steady_clock::now();
  server.Stop();
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  // After Stop, Serve returns an error, even though the stop was asked for. After Shutdown it
  // returns success, as the test of graceful shutdown checks.
  ASSERT_TRUE(served.has_value() && !served->has_value());
  EXPECT_EQ(served->error().Message(), "http: Server closed");
  // The server must have closed its end of each of these connections; the test still holds the
  // other ends open.
  for (const UniqueFd& fd : waiting) EXPECT_TRUE(readUntilClosed(fd.Get(), 1s).closed);
}

TEST(ServerLifecycle, ClientHangupEndsItsRequest) {
  Rendezvous started(1);
  // Carries the result out of the run, because the client that would have received the answer is
  // gone. It can be set only once, so this test sends one request.
  std::promise<std::string> outcome;
  RunningServer s([&](const ContextPtr& ctx, const TracerouteParams&) -> Result<result::Results> {
    started.Arrive(0ms);
    auto begin = std::chrono::steady_clock::now();
    bool ended = ctx->WaitFor(20s);
    // Being ended is not enough: the 15 s bound separates a quick reaction to the hangup from a
    // context that ended late.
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
  // Hangs up only when the run is going on, so that a running request is cancelled and not one
  // still being read.
  ASSERT_TRUE(started.WaitArrived(1, 15s));
  close(sock);
  std::future<std::string> f = outcome.get_future();
  // 30 s is longer than the run's 20 s, so a run that missed the hangup still reports "still
  // running" and the failure names the cause.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

TEST(ServerLifecycle, BindFailuresAreErrors) {
  // Binding is enough to hold the port; this server never serves.
  Server first(nullptr, Options{});
  Result<int> port = first.Bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  struct Case {
    std::string addr;
    std::string error;
  };
  // The address is checked before any socket is used: it needs a port, service names such as http
  // are not looked up, 70000 is above the highest port 65535, and an unbracketed ::1:80 does not
  // show where the address ends.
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
  // Runs the command with its surroundings replaced: output goes to strings, log lines to a list,
  // and the driver and the serving are functions that record how they were called. Tests can so
  // see how far a start got without opening a port.
  std::ostringstream out, err;
  std::vector<std::string> lines;
  std::optional<std::string> servedAddr;
  std::optional<Options> servedOptions;
  std::function<Result<void>()> driver = []() -> Result<void> { return {}; };
  int driverStarts = 0;

  int Run(std::vector<std::string> args) {
    // The first argument is the program's name, as in main.
    args.insert(args.begin(), "trelvik-traceroute-server");
    log::SetWriter([this](std::string_view l) { lines.emplace_back(l); });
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
          // Serving ends at once with an error, so that RunCommand returns. Because of this the
          // status is 1 even for a start that did everything right; servedAddr tells whether
          // serving was reached.
          return Fail(errors::New("listen tcp: address in use"));
        }};
    int status = RunCommand(args, env);
    // The writer refers to this object, which may be gone before the next line is logged.
    log::SetWriter(nullptr);
    log::testing::Reset();
    return status;
  }
};

// A logged line without its "2006/01/02 15:04:05 " prefix.
std::string message(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n?$)");
  std::smatch m;
  // The marker makes a line without a date fail any comparison with an expected text and shows the
  // reason in the output.
  if (!std::regex_match(line, m, prefix)) return "<no date prefix> " + line;
  return m[1];
}

TEST(ServerCommand, StartupLinesThenServe) {
  CommandHarness h;
  // The level is warn, yet the start-up lines below are all expected: they are written whatever
  // the level.
  EXPECT_EQ(h.Run({"--windows-driver", "-l", "warn"}), 1);
  // The lines are accessed by index below, so a wrong number of them has to end the test here.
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
  // The status is not looked at, since the replaced serving function always makes it 1.
  h.Run({"--addr", "127.0.0.1:8080", "--max-traceroute-queries", "4", "--max-e2e-queries", "9",
         "--max-timeout", "1500", "--max-connections", "3"});
  EXPECT_EQ(h.servedAddr, "127.0.0.1:8080");
  ASSERT_TRUE(h.servedOptions.has_value());
  EXPECT_EQ(h.servedOptions->RequestLimits.MaxTracerouteQueries, 4);
  EXPECT_EQ(h.servedOptions->RequestLimits.MaxE2eQueries, 9);
  EXPECT_EQ(h.servedOptions->RequestLimits.MaxTimeoutMs, 1500);
  EXPECT_EQ(h.servedOptions->MaxConnections, 3);
  EXPECT_EQ(h.driverStarts, 0);
  // The same lines as in the test above, less the one about the driver.
  EXPECT_EQ(h.lines.size(), 4u);  // no driver line

  CommandHarness d;
  d.Run({"-a", ":9000"});
  EXPECT_EQ(d.servedAddr, ":9000");
}

// Each of these starts fails before the serving function is called and before a line is logged.
// The error is printed with the usage text, and level names have to be in lower case.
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

// A bad value is reported with the flag's name and the value as it was typed. 5000000000 does not
// fit a 32-bit int and still appears unchanged, so the range is checked on the wider number. The
// short flag -a is reported under its long name.
TEST(ServerCommand, BadFlagValuesStopTheStart) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--max-connections", "0"},
       "invalid value 0 for flag --max-connections: must be at least 1"},
      {{"--max-connections", "-3"},
       "invalid value -3 for flag --max-connections: must be at least 1"},
      {{"--max-connections", "5000000000"},
       "invalid value 5000000000 for flag --max-connections: must be at most 100000"},
      {{"--max-traceroute-queries", "0"},
       "invalid value 0 for flag --max-traceroute-queries: must be at least 1"},
      {{"--max-e2e-queries", "-1"},
       "invalid value -1 for flag --max-e2e-queries: must be at least 1"},
      {{"--max-timeout", "0"}, "invalid value 0 for flag --max-timeout: must be at least 1"},
      {{"--addr", "3765"},
       "invalid value \"3765\" for flag --addr: listen tcp: address 3765: missing port in address"},
      {{"-a", "localhost:99999"},
       "invalid value \"localhost:99999\" for flag --addr: listen tcp: address localhost:99999: "
       "invalid port"},
      {{"--auth-token-file", "/nonexistent/token"},
       "cannot read auth token file /nonexistent/token: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandHarness h;
    EXPECT_EQ(h.Run(c.args), 1);
    EXPECT_FALSE(h.servedAddr.has_value());
    EXPECT_TRUE(h.err.str().starts_with("Error: " + c.error + "\nUsage:\n")) << h.err.str();
    EXPECT_TRUE(h.lines.empty());
  }
}

TEST(ServerCommand, AuthTokenFile) {
  // The process id in the name keeps test programs that run at the same time out of each other's
  // files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("server_test_token_{}", getpid());
  std::filesystem::create_directories(dir);
  auto write = [&](std::string_view name, std::string_view content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  struct Case {
    std::string content;
    std::string token;  // empty: the start fails with `error`
    std::string error;
  };
  // One line end, \n or \r\n, is taken off the file's content and the rest is the token. A file
  // with nothing else in it counts as empty, and a space or a second line is an error, not
  // something to cut off.
  const std::vector<Case> cases = {
      {"tok-en_1/+=\n", "tok-en_1/+=", ""},
      {"Xy7Q\r\n", "Xy7Q", ""},
      {"", "", "is empty"},
      {"\n", "", "is empty"},
      {"two words\n", "", "the token must be one line of printable characters without spaces"},
      {"a\nb\n", "", "the token must be one line of printable characters without spaces"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::PrintToString(c.content));
    std::string path = write(fmt::format("t{}", i), c.content);
    CommandHarness h;
    // 1 in each case: a bad token stops the start, and after a good one the replaced serving
    // function fails. The branches below tell the two apart.
    EXPECT_EQ(h.Run({"--auth-token-file", path}), 1);
    if (c.token.empty()) {
      EXPECT_FALSE(h.servedAddr.has_value());
      EXPECT_NE(h.err.str().find(c.error), std::string::npos) << h.err.str();
    } else {
      ASSERT_TRUE(h.servedOptions.has_value());
      EXPECT_EQ(h.servedOptions->AuthToken, c.token);
      // One line more than for a start without a token or a driver. The loop then checks that none
      // of the lines repeats the token, and the same is checked for the error output.
      EXPECT_EQ(h.lines.size(), 5u);
      for (const std::string& l : h.lines) EXPECT_EQ(l.find(c.token), std::string::npos) << l;
      EXPECT_EQ(h.err.str().find(c.token), std::string::npos);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerCommand, RealServerThatCannotListenEndsTheProgram) {
  // Keeps the port taken for the whole test, so the command's own attempt to listen on it has to
  // fail.
  Server holder(nullptr, Options{});
  Result<int> port = holder.Bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  std::ostringstream out, err;
  std::vector<std::string> args = {"trelvik-traceroute-server", "--addr",
                                   fmt::format("127.0.0.1:{}", *port)};
  log::SetWriter([](std::string_view) {});
  // With no serving function given, the command serves with a real server, as the error about the
  // taken address shows.
  int status = RunCommand(
      args, CommandEnvironment{.out = out, .err = err, .startDriver = nullptr, .serve = nullptr});
  log::SetWriter(nullptr);
  log::testing::Reset();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.str().starts_with(
      fmt::format("Error: listen tcp 127.0.0.1:{}: bind: Address already in use\n", *port)))
      << err.str();
}

// ---------------------------------------------------------------------------------------
// Hostile clients: heads that could be framed two ways, one client holding many
// connections, and the end of serving.

// Every answer at the start of each line of `data` ("HTTP/1.1 200 OK..."): its status.
std::vector<int> statusesOf(std::string_view data) {
  // Counts a status line only at the very start or after a line end, so the same text inside a
  // line of a body is not taken for an answer. This works for answers in a row because the bodies
  // the server writes end in a newline.
  std::vector<int> out;
  for (size_t at = data.find("HTTP/1.1 "); at != std::string_view::npos;
       at = data.find("HTTP/1.1 ", at + 1)) {
    if (at == 0 || data.substr(at - 1, 1) == "\n") out.push_back(statusOf(data.substr(at)));
  }
  return out;
}

TEST(ServerHttp, HeadsThatCouldBeFramedTwoWaysAreBadRequestsAndClose) {
  std::atomic<int> runs = 0;
  RunningServer s(scripted([&](const TracerouteParams&) {
    ++runs;
    return Result<result::Results>(sampleResults());
  }));
  // A complete request that is placed after the blank line of the first one. Whether it is
  // answered shows how the server understood the first head: as ending there, or as unclear and to
  // be refused.
  const std::string hidden = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;           // the header lines after the request line
    std::vector<int> statuses;  // every answer the connection gets
  };
  // A refused head gives one 400 and nothing else; two 200s mean that both requests were read
  // separately. Equal lengths given twice are refused as well, so the lines are not merged. The
  // literals with the s suffix keep their full length, where a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"smuggled request behind a second length",
       "Host: x\r\nContent-Length: 0\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n",
       {400}},
      {"the same length twice", "Host: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n", {400}},
      {"a list of lengths", "Host: x\r\nContent-Length: 0, 0\r\n", {400}},
      {"a signed length", "Host: x\r\nContent-Length: +0\r\n", {400}},
      {"length and chunked",
       "Host: x\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n",
       {400}},
      {"space before the colon", "Host: x\r\nContent-Length : 0\r\n", {400}},
      {"tab before the colon", "Host\t: x\r\n", {400}},
      {"no colon", "Host: x\r\nX-Thing\r\n", {400}},
      {"empty name", "Host: x\r\n: v\r\n", {400}},
      {"folded line (space)", "Host: x\r\nX-A: a\r\n b\r\n", {400}},
      {"folded line (tab)", "Host: x\r\nX-A: a\r\n\tContent-Length: 5\r\n", {400}},
      {"NUL in a value", "Host: x\r\nX-A: a\0b\r\n"s, {400}},
      {"control character in a value", "Host: x\r\nX-A: a\x01z\r\n", {400}},
      {"bare CR in a value", "Host: x\r\nX-A: a\rContent-Length: 5\r\n", {400}},
      {"DEL in a value", "Host: x\r\nX-A: a\x7f\r\n", {400}},
      {"two Host headers", "Host: x\r\nHost: y\r\n", {400}},
      {"an empty line (bare LF) inside the head", "Host: x\r\n\nX-A: a\0b\r\n"s, {400}},
      // What holds: a well-formed head is answered, and so is a request pipelined after a
      // zero-length body.
      {"tab and bytes past ASCII in a value", "Host: x\r\nX-A: a\tb \xc3\xa9\r\n", {200, 200}},
      {"one zero length, then a pipelined request", "Host: x\r\nContent-Length: 0\r\n", {200, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // /health, then the hidden request as if it were a body or a second request.
    Received r = exchange(s.port(), "GET /health HTTP/1.1\r\n" + c.head + "\r\n" + hidden, 10s);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(statusesOf(r.data), c.statuses) << r.data.substr(0, 300);
    if (c.statuses.front() == 400) {
      // The body runs to the end of the connection's data, so this comparison also shows that no
      // second answer follows.
      EXPECT_EQ(bodyOf(r.data), "400 Bad Request\n");
      EXPECT_NE(r.data.find("Connection: close\r\n"), std::string::npos);
      EXPECT_EQ(r.data.find("trelvik_"), std::string::npos);  // /metrics was not answered
    }
  }
  // A bad head on a /traceroute request runs nothing.
  Received r =
      exchange(s.port(), "GET /traceroute?target=x HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n");
  EXPECT_EQ(statusOf(r.data), 400);
  EXPECT_EQ(runs.load(), 0);
}

// A connection to loopback `port` from the local address `from` (127.0.0.0/8).
UniqueFd dialFrom(int port, const char* from) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.Valid() || bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return UniqueFd();
  }
  return fd;
}

// The first address holds its allowed 4 connections, 2 with running requests and 2 waiting. The
// whole server could still take more, so the 60 further ones can be refused only by the limit per
// address, and the places they do not get are there for the second address.
TEST(ServerConcurrency, OneClientCannotTakeTheTableFromAnother) {
  Rendezvous slow(1000);  // released by the test
  RunningServer s(scripted([&](const TracerouteParams&) -> Result<result::Results> {
                    slow.Arrive(20s);
                    return sampleResults();
                  }),
                  optionsWith([](Options& o) {
                    o.MaxConnections = 8;
                    o.MaxWaitingConnections = 16;
                    o.MaxConnectionsPerClient = 4;
                  }));
  // 127.0.0.1 runs two slow requests, leaves two connections waiting, and keeps opening
  // connections far beyond every bound (the cap's 4, the 8 slots, the 24 open).
  std::vector<std::jthread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] { (void)s.Client()->Get("/traceroute?target=x"); });
  }
  // The two slow requests must be known to be open before others are added, or the count of 4
  // would not be certain.
  ASSERT_TRUE(slow.WaitArrived(2, 15s));
  std::vector<UniqueFd> held;
  for (std::string_view sent : {"", "GET /hea"}) {
    held.push_back(dialFrom(s.port(), "127.0.0.1"));
    ASSERT_TRUE(held.back().Valid() && sendText(held.back().Get(), sent));
  }
  int refused = 0;
  std::vector<UniqueFd> extra;
  // All 60 are opened before any is read, so they arrive as a burst.
  for (int i = 0; i < 60; ++i) {
    extra.push_back(dialFrom(s.port(), "127.0.0.1"));
    ASSERT_TRUE(extra.back().Valid());
  }
  for (const UniqueFd& fd : extra) {
    Received r = readUntilClosed(fd.Get(), 2s);
    // The text is compared as well as the status, because a refusal by one of the other limits
    // would also be a 503.
    if (r.closed && statusOf(r.data) == 503 &&
        bodyOf(r.data) ==
            "Server busy: 4 connections are open from this address, the limit is 4\n") {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 60);
  // Meanwhile another address is served at once, every time.
  int healthy = 0;
  for (int i = 0; i < 20; ++i) {
    UniqueFd fd = dialFrom(s.port(), "127.0.0.2");
    ASSERT_TRUE(fd.Valid());
    ASSERT_TRUE(sendText(fd.Get(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    Received r = readUntilClosed(fd.Get(), 2s);
    // Polled while the first address still holds its connections, and counted only when answered
    // within a second, so being served late is a failure too.
    if (statusOf(r.data) == 200 && r.took < 1s) ++healthy;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(healthy, 20);
  // The order matters: the release lets the runs end, clearing the holders then joins their
  // clients without a wait, and clearing held closes the two waiting connections.
  slow.Release();
  holders.clear();
  held.clear();
  // Its connections gone, the first address is served again (bounded wait for the loop to
  // see them close).
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(10ms);
    status = statusOf(
        exchange(s.port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2s)
            .data);
  }
  EXPECT_EQ(status, 200);
}

// Whether `answer` is one whole answer: its body as long as its Content-Length says.
bool wholeAnswer(std::string_view answer) {
  // The number starts after the 16 characters of the header's name, and atoi stops at the line
  // end. The body is taken to the end of the data, so this works for a connection that got a
  // single answer. Without the header the result is false.
  const size_t at = answer.find("Content-Length: ");
  if (at == std::string_view::npos) return false;
  return bodyOf(answer).size() ==
         static_cast<size_t>(std::atoi(std::string(answer.substr(at + 16, 12)).c_str()));
}

// A run that takes `length` unless its context ends first (then it fails, as a real run).
RunFunc takes(std::chrono::milliseconds length, Rendezvous& started) {
  // started is kept by reference and has to outlive the server. Each run reports its arrival
  // first, so a test can wait until all its requests are running. WaitFor returning true means
  // that the context ended first.
  return [length, &started](const ContextPtr& ctx,
                            const TracerouteParams&) -> Result<result::Results> {
    started.Arrive(0ms);
    if (ctx->WaitFor(length)) return Fail(*ctx->Err());
    return sampleResults();
  };
}

TEST(ServerLifecycle, ShutdownLetsRequestsInFlightFinishWithinItsBound) {
  constexpr int kInFlight = 20;
  struct Case {
    std::string name;
    std::chrono::milliseconds runLength;
    std::chrono::milliseconds grace;
    int status;
  };
  // In the first case the runs need 400 ms of an allowed 10 s, so each is finished and answered
  // with 200. In the second they would need 30 s and get 500 ms, so they are cut short and
  // answered with 503.
  const std::vector<Case> cases = {
      {"requests end within the bound", 400ms, 10s, 200},
      {"requests outlast the bound", 30s, 500ms, 503},
  };
  for (const Case& c : cases) {
    // Both ways of running a request have to behave alike at shutdown, so each case is run on
    // threads and again on fibers.
    for (bool fibers : {false, true}) {
      SCOPED_TRACE(c.name + (fibers ? ", on fibers" : ", on threads"));
      Rendezvous started(kInFlight);
      Server server(takes(c.runLength, started),
                    optionsWith([&](Options& o) { o.RequestsOnFibers = fibers; }));
      Result<int> port = server.Bind("127.0.0.1:0");
      ASSERT_TRUE(port.has_value()) << port.error().Message();
      std::optional<Result<void>> served;
      std::jthread serving([&] { served = server.Serve(); });
      std::vector<UniqueFd> clients;
      for (int i = 0; i < kInFlight; ++i) {
        clients.push_back(dial(*port));
        ASSERT_TRUE(
            sendText(clients.back().Get(), "GET /traceroute?target=x HTTP/1.1\r\nHost: x\r\n\r\n"));
      }
      UniqueFd idle = dial(*port);  // kept alive after one answer
      ASSERT_TRUE(sendText(idle.Get(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(statusOf(readUntilClosed(idle.Get(), 500ms).data), 200);
      // All 20 have to be running when the shutdown begins; one that was not would be a new
      // request and not one in flight.
      ASSERT_TRUE(started.WaitArrived(kInFlight, 15s));

      const auto begin = std::chrono::steady_clock::now();
      server.Shutdown(c.grace);
      serving.join();
      const auto took = std::chrono::steady_clock::now() - begin;
      ASSERT_TRUE(served.has_value());
      // An orderly shutdown makes Serve return success, even when requests had to be cut short.
      EXPECT_TRUE(served->has_value()) << served->error().Message();
      // In the second case this is 2.5 s against runs of 30 s, so it holds only if the bound
      // really ends them.
      EXPECT_LT(took, c.grace + 2s);
      for (int i = 0; i < kInFlight; ++i) {
        Received r = readUntilClosed(clients[static_cast<size_t>(i)].Get(), 5s);
        EXPECT_TRUE(r.closed) << i;
        // Exactly one answer for each client, so a request that was cut short does not get its own
        // failure and the 503 as well.
        EXPECT_EQ(statusesOf(r.data), std::vector<int>{c.status}) << i << ": " << r.data;
        EXPECT_TRUE(wholeAnswer(r.data)) << i;
        if (c.status == 503) {
          EXPECT_EQ(bodyOf(r.data), "Server shutting down\n");
        }
      }
      // The idle connection is closed by the shutdown too, without its client doing anything.
      EXPECT_TRUE(readUntilClosed(idle.Get(), 1s).closed);
      EXPECT_FALSE(dial(*port).Valid());  // no longer accepting
    }
  }
}

// The threads of the process right now.
int threadCount() {
  // Linux lists one entry for each thread in this directory; the entries that begin with a dot are
  // skipped. If it cannot be opened the result is 0.
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// On fibers, requests in flight share the pool's few threads; each is still answered whole.
TEST(ServerFibers, RequestsInFlightHoldNoThreadEach) {
  // Both limits are raised to 210, because all clients come from the one loopback address and the
  // limit per client would otherwise refuse part of them.
  constexpr int kInFlight = 200;
  Rendezvous started(kInFlight);
  RunningServer s(takes(1500ms, started), optionsWith([](Options& o) {
                    o.RequestsOnFibers = true;
                    o.MaxConnections = o.MaxConnectionsPerClient = kInFlight + 10;
                  }));
  // Counted when the server's own thread already exists, so the growth measured below comes from
  // the requests.
  const int before = threadCount();
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kInFlight; ++i) {
    clients.push_back(dial(s.port()));
    ASSERT_TRUE(
        sendText(clients.back().Get(),
                 "GET /traceroute?target=x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  // At this point all 200 runs are going on at once; each lasts 1.5 s, which leaves time to count
  // the threads.
  ASSERT_TRUE(started.WaitArrived(kInFlight, 15s));
  // The pool (started by the first request) and nothing per request.
  EXPECT_LE(threadCount(), before + static_cast<int>(fiber::PoolThreads()) + 2);
  for (int i = 0; i < kInFlight; ++i) {
    Received r = readUntilClosed(clients[static_cast<size_t>(i)].Get(), 10s);
    EXPECT_EQ(statusesOf(r.data), std::vector<int>{200}) << i;
    EXPECT_TRUE(wholeAnswer(r.data)) << i;
  }
}

// Runs a server in a child process, because the signal is meant for a whole program. The child
// sends its port through a pipe, the parent opens 20 requests and sends SIGTERM, and then checks
// the answers, the exit status and the time.
TEST(ServerLifecycle, SigtermShutsTheProgramDownGracefully) {
  constexpr int kInFlight = 20;
  int ports[2];
  ASSERT_EQ(pipe(ports), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The program's way: the signals blocked before any thread, then served until one.
    close(ports[0]);
    // Threads inherit the signal mask of their creator. Blocking first means that no later thread
    // takes the signal with its default action, which would end the process before its requests
    // were finished.
    BlockShutdownSignals();
    Rendezvous started(kInFlight);
    Server server(takes(1s, started), Options{});
    Result<int> port = server.Bind("127.0.0.1:0");
    const int p = port.value_or(0);
    // A failed bind sends port 0, which the parent's check refuses. The child leaves through
    // _exit, so it does not run the exit handlers and buffers copied from the test program. 3
    // means the pipe failed, 2 that serving failed, 0 a graceful end.
    if (write(ports[1], &p, sizeof p) != sizeof p) _exit(3);
    close(ports[1]);
    Result<void> served = ServeUntilSignal(server, 10s);
    _exit(served ? 0 : 2);
  }
  // The parent closes its own copy of the writing end. Otherwise the read below would wait for
  // ever if the child died before it wrote.
  close(ports[1]);
  int port = 0;
  ASSERT_EQ(read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(ports[0]);
  ASSERT_GT(port, 0);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kInFlight; ++i) {
    clients.push_back(dial(port));
    ASSERT_TRUE(
        sendText(clients.back().Get(), "GET /traceroute?target=x HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Every request has its head read and runs (its run takes a second) before the signal.
  std::this_thread::sleep_for(300ms);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(child, SIGTERM), 0);
  int answered = 0;
  for (const UniqueFd& fd : clients) {
    Received r = readUntilClosed(fd.Get(), 15s);
    // Counts a client only if the connection ended after exactly one complete 200, so an answer
    // cut off by the exit is not counted.
    if (r.closed && statusesOf(r.data) == std::vector<int>{200} && wholeAnswer(r.data)) ++answered;
  }
  int wstatus = 0;
  pid_t waited = 0;
  // Asks without blocking, so that a child that does not exit cannot hang the test.
  for (int i = 0; i < 150 && waited == 0; ++i) {  // at most 15 s
    waited = waitpid(child, &wstatus, WNOHANG);
    if (waited == 0) std::this_thread::sleep_for(100ms);
  }
  // A child that is still there is killed and collected, so none is left behind. waited stays 0 in
  // that case and the check below fails.
  if (waited == 0) {
    kill(child, SIGKILL);
    waitpid(child, &wstatus, 0);
  }
  EXPECT_EQ(answered, kInFlight);
  ASSERT_EQ(waited, child);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  // The 10 s the server was given to finish, with 2 s of room.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s + 2s);
}

TEST(ServerCommand, TokenFilesThatAreNotRegularFilesStopTheStart) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("server_test_tokens_{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "fifo").string();
  // Opening a FIFO for reading normally blocks until a writer comes, and here none does. The time
  // check in the loop shows that the command does not wait for one.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big").string();
  // 5000 bytes are above the limit of 4096. The file is otherwise one line of printable
  // characters, so only its size can be refused.
  std::ofstream(big, std::ios::binary) << std::string(5000, 'a');
  const std::string locked = (dir / "locked").string();
  std::ofstream(locked, std::ios::binary) << "tok\n";
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {dir.string(), fmt::format("auth token file {} is a directory", dir.string())},
      {fifo, fmt::format("auth token file {} is not a regular file", fifo)},
      {"/dev/null", "auth token file /dev/null is not a regular file"},
      {big, fmt::format("auth token file {} is larger than 4096 bytes", big)},
      {(dir / "missing").string(),
       fmt::format("cannot read auth token file {}: No such file or directory",
                   (dir / "missing").string())},
  };
  // Root reads a file whatever its mode: the unreadable case needs another user.
  if (geteuid() != 0) {
    cases.push_back(
        {locked, fmt::format("cannot read auth token file {}: Permission denied", locked)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CommandHarness h;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(h.Run({"--auth-token-file", c.path}), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_FALSE(h.servedAddr.has_value());
    EXPECT_TRUE(h.err.str().starts_with("Error: " + c.error + "\nUsage:\n")) << h.err.str();
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerCommand, ConnectionAndShutdownFlags) {
  struct Case {
    std::vector<std::string> args;
    int perClient;
    std::chrono::milliseconds grace;
  };
  // Without a flag of its own the shutdown time follows from --max-timeout: 5 s more than it, and
  // 30 s at the most. The default of 10000 ms gives 15000, 500 gives 5500, and 60000 would give
  // 65000 and is held at 30000. An explicit value is taken as it is.
  const std::vector<Case> cases = {
      {{}, 32, 15000ms},
      {{"--max-timeout", "60000"}, 32, 30000ms},
      {{"--max-timeout", "500"}, 32, 5500ms},
      {{"--max-connections-per-client", "7", "--shutdown-timeout", "2500"}, 7, 2500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandHarness h;
    h.Run(c.args);
    ASSERT_TRUE(h.servedOptions.has_value());
    EXPECT_EQ(h.servedOptions->MaxConnectionsPerClient, c.perClient);
    EXPECT_EQ(h.servedOptions->ShutdownTimeout, c.grace);
  }
  // The limit per client has to be at least 1, while for the shutdown time 0 is a valid value and
  // only numbers below it are refused.
  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--max-connections-per-client", "0"},
            "invalid value 0 for flag --max-connections-per-client: must be at least 1"},
           {{"--shutdown-timeout", "-1"},
            "invalid value -1 for flag --shutdown-timeout: must be from 0 to 3600000"},
       }) {
    CommandHarness h;
    EXPECT_EQ(h.Run(args), 1);
    EXPECT_TRUE(h.err.str().starts_with("Error: " + error + "\n")) << h.err.str();
  }
}

TEST(ServerLog, OneAccessLineForEachRequestWithoutSecrets) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetLogLevel(log::LogLevel::Info);
  log::SetWriter([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  {
    // The server lives in an inner block, so it is stopped and its threads have ended before the
    // writer is removed and the lines are read. After that the list needs no lock.
    RunningServer s(scripted([](const TracerouteParams&) { return sampleResults(); }),
                    optionsWith([](Options& o) { o.AuthToken = "s3cr3t-token"; }));
    const std::string auth = "Authorization: Bearer s3cr3t-token\r\n";
    // The requests are sent one after the other, each waiting for its connection to close, so the
    // lines come in the same order and can be checked by index.
    for (const std::string& request : {
             "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"s,
             "GET /traceroute?target=private.example&key=s3cr3t-query HTTP/1.1\r\nHost: x\r\n" +
                 auth + "Connection: close\r\n\r\n",
             "GET /nothing%0Aforged HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n",
             "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"s,
             "GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"s,
         }) {
      Received r = exchange(s.port(), request, 5s);
      EXPECT_TRUE(r.closed);
    }
  }
  log::SetWriter(nullptr);
  log::testing::Reset();
  // An access line has the client's address without its port, the method, the path, the status,
  // the time in milliseconds with three decimals and the number of bytes.
  static const std::regex access(
      R"(^\[INFO\] 127\.0\.0\.1 (GET) (\S+) (\d{3}) [0-9]+\.[0-9]{3}ms (\d+)B$)");
  struct Seen {
    std::string path;
    int status;
    size_t bytes;
  };
  std::vector<Seen> seen;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    EXPECT_EQ(l.find("Bearer"), std::string::npos) << l;
    std::smatch m;
    const std::string text = message(l);
    // Other lines may be logged as well. They are searched for the token but not counted as access
    // lines.
    if (std::regex_match(text, m, access)) {
      seen.push_back({m[2], std::stoi(m[3]), std::stoul(m[4])});
    }
  }
  ASSERT_EQ(seen.size(), 5u) << testing::PrintToString(lines);
  EXPECT_EQ(seen[0].path, "/health");
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_GT(seen[0].bytes, 20u);
  // The path is logged without its query, so neither the target nor the key parameter appears.
  EXPECT_EQ(seen[1].path, "/traceroute");
  EXPECT_EQ(seen[1].status, 200);
  // The decoded line break is written as \x0a, so a path cannot start a log line of its own.
  EXPECT_EQ(seen[2].path, "/nothing\\x0aforged");
  EXPECT_EQ(seen[2].status, 404);
  // The size is that of the body alone: 19 bytes here, without the headers.
  EXPECT_EQ(seen[2].bytes, std::string("404 page not found\n").size());
  EXPECT_EQ(seen[3].path, "/metrics");
  EXPECT_EQ(seen[3].status, 401);
  EXPECT_EQ(seen[4].path, "/health");
  // A request refused for its head still gets an access line, with the path from its request line.
  EXPECT_EQ(seen[4].status, 400);
  EXPECT_EQ(seen[4].bytes, std::string("400 Bad Request\n").size());
}

}  // namespace
}  // namespace trelvik::server
