// Whole requests over a scripted single-run operation: which runs and probes are made
// and with what, when the probes start, how results and errors are gathered, the
// public-IP task, enrichment and trimming, and requests whose tasks cannot be started.
// No packet is sent.
#include "traceroute/traceroute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fiber.h"
#include "cache/cache.h"
#include "cache/testing.h"
#include "log/log.h"
#include "log/testing.h"
#include "reversedns/reversedns.h"
#include "testsupport/fake_clock.h"
#include "traceroute/runner.h"

namespace trelvik::traceroute {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::FakeClock;

IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }

// A run whose hops answered from `hops` in TTL order ("" = silent); the last hop is the
// destination when `reached`, with round-trip time `destRTT`.
result::TracerouteRun makeRun(const std::vector<std::string>& hops, bool reached, double destRTT,
                              uint16_t srcPort = 40000) {
  result::TracerouteRun run;
  run.Source.IPAddress = ip("198.18.1.1");
  run.Source.Port = srcPort;
  run.Destination.IPAddress = ip("198.18.5.2");
  run.Destination.Port = 33434;
  run.Hops.emplace();
  for (size_t i = 0; i < hops.size(); ++i) {
    auto hop = std::make_shared<result::TracerouteHop>();
    hop->TTL = static_cast<int>(i) + 1;
    if (!hops[i].empty()) {
      hop->IPAddress = ip(hops[i]);
      hop->RTT = 2.0 * static_cast<double>(i + 1);
    }
    if (reached && i + 1 == hops.size()) {
      hop->IsDest = true;
      hop->RTT = destRTT;
    }
    run.Hops->push_back(hop);
  }
  return run;
}

// One call of the single-run operation as the scripted operation saw it.
struct call {
  int index = 0;      // order in which calls began, from 0
  int kindIndex = 0;  // the same among runs only or among probes only
  int port = 0;
  TracerouteParams params;
  Clock::time_point at;
  ContextPtr ctx;  // the context the call was handed
  bool probe() const { return params.MinTTL == params.MaxTTL; }
};

// Replaces the forward lookup for one test: every name resolves to `answer` (a name in a
// lab zone), or fails as getaddrinfo's does when `answer` is an error. Counts the lookups.
class scriptedLookup {
 public:
  explicit scriptedLookup(Result<std::vector<IPAddr>> answer)
      : answer_(std::move(answer)), saved_(LookupHostOp()) {
    LookupHostOp() = [this](const std::string&) {
      ++lookups;
      return answer_;
    };
  }
  scriptedLookup(const scriptedLookup&) = delete;
  scriptedLookup& operator=(const scriptedLookup&) = delete;
  ~scriptedLookup() { LookupHostOp() = saved_; }
  std::atomic<int> lookups{0};

 private:
  Result<std::vector<IPAddr>> answer_;
  LookupHostFunc saved_;
};

// Replaces the single-run operation for one test with `script`, recording every call and the
// time of `clock` it came at. Host names resolve to 198.18.5.2 meanwhile.
class scriptedRuns {
 public:
  using Script = std::function<Result<result::TracerouteRun>(const call&)>;
  explicit scriptedRuns(Script script, const trelvik::Clock& clock = RealClock())
      : script_(std::move(script)), saved_(RunTracerouteOnceOp()) {
    RunTracerouteOnceOp() = [this, &clock](const ContextPtr& ctx, int port,
                                           const TracerouteParams& p) {
      const bool probe = p.MinTTL == p.MaxTTL;
      call c{next_.fetch_add(1),
             (probe ? nextProbe_ : nextRun_).fetch_add(1),
             port,
             p,
             clock.Now(),
             ctx};
      {
        std::lock_guard lock(mu_);
        calls_.push_back(c);
      }
      called_.notify_all();
      return script_(c);
    };
  }

  // Blocks, for at most 10 s of real time, until `n` calls have come.
  bool awaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return called_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  ~scriptedRuns() { RunTracerouteOnceOp() = saved_; }

  std::vector<call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<call> probes() {
    std::vector<call> out;
    for (const call& c : calls()) {
      if (c.probe()) out.push_back(c);
    }
    return out;
  }

 private:
  scriptedLookup lookup_{std::vector<IPAddr>{*IPAddr::Parse("198.18.5.2")}};
  Script script_;
  RunOnceFunc saved_;
  std::atomic<int> next_{0}, nextRun_{0}, nextProbe_{0};
  std::mutex mu_;
  std::condition_variable called_;
  std::vector<call> calls_;
};

class fakeFetcher : public publicip::Fetcher {
 public:
  explicit fakeFetcher(Result<IPAddr> answer) : answer_(std::move(answer)) {}
  Result<IPAddr> GetIP(const ContextPtr&) override {
    ++calls;
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  Result<IPAddr> answer_;
};

// Captures the library's log lines at trace level for one test.
class logLines {
 public:
  logLines() {
    log::testing::Reset();
    log::SetWriter([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
    log::SetLogLevel(log::LogLevel::Trace);
  }
  ~logLines() {
    log::SetWriter(nullptr);
    log::testing::Reset();
  }
  std::vector<std::string> containing(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TracerouteParams request() {
  TracerouteParams p;
  p.Hostname = "target.example";
  p.Protocol = "udp";
  p.MinTTL = 1;
  p.MaxTTL = 5;
  p.Delay = 50;
  p.Timeout = 1ms;  // probes 1 ms apart unless a test says otherwise
  p.TracerouteQueries = 3;
  p.E2eQueries = 2;
  return p;
}

Traceroute newTraceroute(std::shared_ptr<publicip::Fetcher> f = nullptr) {
  if (!f) f = std::make_shared<fakeFetcher>(Fail(errors::New("no fetcher in this test")));
  return Traceroute(std::move(f));
}

const std::vector<std::string> kPath = {"198.18.1.2", "198.18.2.2", "", "198.18.4.2", "198.18.5.2"};

TEST(RunTraceroute, BuildsTheDocumentFromRunsAndProbes) {
  scriptedRuns runs([](const call& c) -> Result<result::TracerouteRun> {
    if (c.probe()) return makeRun({"198.18.5.2"}, true, 10.5);
    return makeRun(kPath, true, 10.0);
  });
  auto tr = newTraceroute();
  auto doc = tr.RunTraceroute(Background(), request());
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();

  // Every task got the request with the target resolved once, the default port, and the
  // probes only the last TTL.
  auto calls = runs.calls();
  ASSERT_EQ(calls.size(), 5u);
  for (const call& c : calls) {
    EXPECT_EQ(c.port, 33434);
    EXPECT_EQ(c.params.Hostname, "198.18.5.2:33434");
    EXPECT_EQ(c.params.MaxTTL, 5);
    EXPECT_EQ(c.params.MinTTL, c.probe() ? 5 : 1);
  }
  EXPECT_EQ(runs.probes().size(), 2u);

  EXPECT_EQ(doc->Protocol, "udp");
  EXPECT_EQ(doc->Destination.Hostname, "target.example");
  EXPECT_EQ(doc->Destination.Port, 33434);
  EXPECT_EQ(doc->Source.PublicIP, "");
  ASSERT_TRUE(doc->Traceroute.Runs.has_value());
  ASSERT_EQ(doc->Traceroute.Runs->size(), 3u);
  // Normalised: identifiers, reachability and statistics are filled.
  EXPECT_EQ(doc->TestRunID.size(), 22u);
  std::set<std::string> ids;
  for (const auto& run : *doc->Traceroute.Runs) {
    EXPECT_EQ(run.RunID.size(), 22u);
    ids.insert(run.RunID);
    EXPECT_TRUE((*run.Hops)[0]->Reachable);
    EXPECT_FALSE((*run.Hops)[2]->Reachable);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(doc->Traceroute.HopCount.Min, 5);
  EXPECT_EQ(doc->Traceroute.HopCount.Max, 5);
  EXPECT_THAT(*doc->E2eProbe.RTTs, ElementsAre(10.5, 10.5));
  EXPECT_EQ(doc->E2eProbe.PacketsSent, 2);
  EXPECT_EQ(doc->E2eProbe.PacketsReceived, 2);
}

TEST(RunTraceroute, PortZeroMeans33434AlsoForICMP) {
  scriptedRuns runs([](const call&) -> Result<result::TracerouteRun> {
    return makeRun({"198.18.5.2"}, true, 3);
  });
  auto tr = newTraceroute();
  struct Case {
    std::string protocol;
    int port, want;
  } cases[] = {{"udp", 0, 33434}, {"icmp", 0, 33434}, {"tcp", 443, 443}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + std::to_string(c.port));
    auto p = request();
    p.Protocol = c.protocol;
    p.Port = c.port;
    const size_t before = runs.calls().size();
    auto doc = tr.RunTraceroute(Background(), p);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(doc->Destination.Port, c.want);
    EXPECT_EQ(doc->Protocol, c.protocol);
    auto calls = runs.calls();
    ASSERT_EQ(calls.size(), before + 5);
    for (size_t i = before; i < calls.size(); ++i) EXPECT_EQ(calls[i].port, c.want);
  }
}

TEST(RunTraceroute, NoRunsOrNoProbesLeaveNullLists) {
  scriptedRuns runs([](const call&) -> Result<result::TracerouteRun> {
    return makeRun({"198.18.5.2"}, true, 3);
  });
  auto tr = newTraceroute();

  auto noProbes = request();
  noProbes.E2eQueries = 0;
  auto a = tr.RunTraceroute(Background(), noProbes);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->E2eProbe.RTTs.has_value());
  EXPECT_EQ(a->Traceroute.Runs->size(), 3u);
  auto aJSON = result::ToJSON(*a, false);
  ASSERT_TRUE(aJSON.has_value());
  EXPECT_THAT(*aJSON, HasSubstr("\"rtts\":null"));

  auto noRuns = request();
  noRuns.TracerouteQueries = -2;  // nothing to run either
  auto b = tr.RunTraceroute(Background(), noRuns);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->Traceroute.Runs.has_value());
  EXPECT_EQ(b->Traceroute.HopCount.Avg, 0);
  EXPECT_EQ(b->Traceroute.HopCount.Min, 0);
  EXPECT_EQ(b->Traceroute.HopCount.Max, 0);
  EXPECT_EQ(b->E2eProbe.RTTs->size(), 2u);
  auto bJSON = result::ToJSON(*b, false);
  ASSERT_TRUE(bJSON.has_value());
  EXPECT_THAT(*bJSON, HasSubstr("\"runs\":null"));
  EXPECT_EQ(runs.calls().size(), 5u);
}

// Runs and probe round-trip times are listed in the order their tasks finished: the task
// that began first is made to finish last.
TEST(RunTraceroute, ResultsInCompletionOrder) {
  scriptedRuns runs([](const call& c) -> Result<result::TracerouteRun> {
    if (c.probe()) {
      // Probes 0 and 1 finish 400 ms and 0 ms after they began.
      std::this_thread::sleep_for(c.kindIndex == 0 ? 400ms : 0ms);
      return makeRun({"198.18.5.2"}, true, c.kindIndex == 0 ? 1.0 : 2.0);
    }
    // Runs 0, 1, 2 take 800, 400, 0 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(400 * (2 - c.kindIndex)));
    return makeRun(kPath, true, 9, static_cast<uint16_t>(40000 + c.kindIndex));
  });
  auto tr = newTraceroute();
  auto p = request();
  p.Timeout = 0ns;  // probes back to back
  auto doc = tr.RunTraceroute(Background(), p);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();

  std::vector<int> ports;
  for (const auto& run : *doc->Traceroute.Runs) ports.push_back(run.Source.Port);
  EXPECT_THAT(ports, ElementsAre(40002, 40001, 40000));
  EXPECT_THAT(*doc->E2eProbe.RTTs, ElementsAre(2.0, 1.0));
  // The probes began while the slowest run (800 ms) was still going.
  auto calls = runs.calls();
  ASSERT_EQ(calls.size(), 5u);
  for (const call& c : runs.probes()) EXPECT_LT(c.at - calls[0].at, 400ms);
}

TEST(RunTraceroute, RunTasksAllRunAtOnce) {
  constexpr int kRuns = 6;
  std::latch allStarted(kRuns);
  std::atomic<int> timedOut{0};
  scriptedRuns runs([&](const call&) -> Result<result::TracerouteRun> {
    allStarted.count_down();
    // Each run waits (bounded) for every other one: only concurrent runs all get through.
    const auto deadline = Clock::now() + 10s;
    while (!allStarted.try_wait()) {
      if (Clock::now() > deadline) {
        ++timedOut;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    return makeRun(kPath, true, 9);
  });
  auto tr = newTraceroute();
  auto p = request();
  p.TracerouteQueries = kRuns;
  p.E2eQueries = 0;
  auto doc = tr.RunTraceroute(Background(), p);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(timedOut.load(), 0);
  EXPECT_EQ(doc->Traceroute.Runs->size(), static_cast<size_t>(kRuns));
}

TEST(RunTraceroute, WithoutProbesTheLastRunIsMadeOnTheCallingThread) {
  std::mutex mu;
  std::vector<std::thread::id> runThreads;
  scriptedRuns runs([&](const call&) -> Result<result::TracerouteRun> {
    std::lock_guard lock(mu);
    runThreads.push_back(std::this_thread::get_id());
    return makeRun(kPath, true, 9);
  });
  struct Case {
    int runs, probes;
    int wantStarts;  // threads started for the request
    int wantHere;    // runs made on the calling thread
  } cases[] = {{1, 0, 0, 1}, {3, 0, 2, 1}, {1, 2, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.runs << " runs, " << c.probes << " probes");
    runThreads.clear();
    std::atomic<int> starts{0};
    Traceroute tr(std::make_shared<fakeFetcher>(Fail(errors::New("no fetcher in this test"))),
                  [&](std::function<void()> body) {
                    ++starts;
                    return StartThread(std::move(body));
                  });
    auto p = request();
    p.TracerouteQueries = c.runs;
    p.E2eQueries = c.probes;
    p.Timeout = 0ns;
    auto doc = tr.RunTraceroute(Background(), p);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(doc->Traceroute.Runs->size(), static_cast<size_t>(c.runs));
    EXPECT_EQ(starts.load(), c.wantStarts);
    EXPECT_EQ(std::count(runThreads.begin(), runThreads.end(), std::this_thread::get_id()),
              c.wantHere);
  }
}

// A request made on a fiber makes its runs and probes on fibers, all at once, on the few
// threads of the fibers' pool: a thousand requests in flight are not thousands of threads.
TEST(RunTraceroute, ARequestMadeOnAFiberRunsItsTasksOnFibers) {
  constexpr int kRuns = 3, kProbes = 4;
  std::mutex mu;
  fiber::CondVar arrived;
  int started = 0, onFibers = 0;
  std::set<std::thread::id> threads;
  scriptedRuns runs([&](const call&) -> Result<result::TracerouteRun> {
    std::unique_lock lock(mu);
    ++started;
    if (fiber::OnFiber()) ++onFibers;
    threads.insert(std::this_thread::get_id());
    arrived.NotifyAll();
    // Every task waits (bounded) for all the others: only tasks made at once get through.
    arrived.WaitFor(lock, 10s, [&] { return started == kRuns + kProbes; });
    return makeRun(kPath, true, 9);
  });
  auto tr = newTraceroute();
  auto p = request();
  p.TracerouteQueries = kRuns;
  p.E2eQueries = kProbes;
  p.Timeout = 0ns;
  std::optional<Result<result::Results>> doc;
  std::latch done(1);
  ASSERT_TRUE(fiber::Spawn([&] {
    doc = tr.RunTraceroute(Background(), p);
    done.count_down();
  }));
  done.wait();
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  EXPECT_EQ((*doc)->Traceroute.Runs->size(), static_cast<size_t>(kRuns));
  EXPECT_EQ((*doc)->E2eProbe.PacketsReceived, kProbes);
  EXPECT_EQ(onFibers, kRuns + kProbes);
  EXPECT_LE(threads.size(), fiber::PoolThreads());
}

// What would fail every run alike fails the request once, with one error, before any task
// starts; a name is looked up once per request, not once per run and probe.
TEST(RunTraceroute, RequestThatCannotSucceedFailsOnceBeforeAnyTask) {
  scriptedRuns runs([](const call&) -> Result<result::TracerouteRun> {
    return makeRun({"198.18.5.2"}, true, 3);
  });
  auto tr = newTraceroute();
  struct Case {
    std::string name;
    std::function<void(TracerouteParams&)> change;
    Result<std::vector<IPAddr>> lookup;
    std::string want;
    int lookups;
  };
  const std::vector<IPAddr> v4 = {ip("198.18.5.2")};
  const std::vector<Case> cases = {
      {"name does not resolve", [](TracerouteParams&) {},
       Fail(errors::New("lookup target.example: Name or service not known")),
       "invalid target: failed to resolve host \"target.example\": lookup target.example: Name "
       "or service not known",
       1},
      {"only IPv6 addresses", [](TracerouteParams&) {}, std::vector<IPAddr>{ip("2001:db8::1")},
       "invalid target: failed to resolve host \"target.example\": no IPv4 address found", 1},
      {"port out of range", [](TracerouteParams& p) { p.Port = 70000; }, v4,
       "invalid target: invalid port: 70000", 1},
      {"unknown protocol", [](TracerouteParams& p) { p.Protocol = "sctp"; }, v4,
       "unknown Protocol: \"sctp\"", 0},
      {"unknown method",
       [](TracerouteParams& p) {
         p.Protocol = "tcp";
         p.TCPMethod = "fin";
       },
       v4, "unexpected TCPMethod: fin", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedLookup lookup(c.lookup);
    auto p = request();
    p.E2eQueries = 50;
    c.change(p);
    const size_t before = runs.calls().size();
    auto doc = tr.RunTraceroute(Background(), p);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().Message(), c.want);
    EXPECT_EQ(runs.calls().size(), before);
    EXPECT_EQ(lookup.lookups.load(), c.lookups);
  }
}

// Every task failing alike (as without the privilege raw sockets need) is one error, and
// no probe is started after the first failure.
TEST(RunTraceroute, TasksFailingAlikeAreOneErrorAndStopTheProbes) {
  FakeClock clock;
  const std::string denied =
      "could not generate udp traceroute results: socket: operation not permitted";
  scriptedRuns runs(
      [&](const call&) -> Result<result::TracerouteRun> { return Fail(errors::New(denied)); });
  Traceroute tr(std::make_shared<fakeFetcher>(Fail(errors::New("unused"))), StartThread, clock);
  auto p = request();
  p.Timeout = 1s;  // probes a second apart on the fake clock, which nobody advances
  p.E2eQueries = 50;
  auto doc = tr.RunTraceroute(Background(), p);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Message(), denied);
  // The runs and the first probe start at once (the first failure may come before that
  // probe does); the pause before the second ends with the first failure, on a clock that
  // nobody advances: the request returns without waiting out 49 more probes.
  EXPECT_LE(runs.probes().size(), 1u);
  EXPECT_EQ(runs.calls().size(), 3u + runs.probes().size());
}

TEST(RunTraceroute, FailingRunFailsTheRequestWithItsTextAlone) {
  const Error boom = errors::New("could not generate udp traceroute results: boom");
  scriptedRuns runs([&](const call& c) -> Result<result::TracerouteRun> {
    if (c.kindIndex == 1) return Fail(boom);
    return makeRun(kPath, true, 9);
  });
  auto tr = newTraceroute();
  auto p = request();
  p.E2eQueries = 0;
  auto doc = tr.RunTraceroute(Background(), p);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Message(), boom.Message());
  EXPECT_TRUE(errors::Is(doc.error(), boom));
  EXPECT_EQ(runs.calls().size(), 3u);  // the other runs still ran to their end
}

TEST(RunTraceroute, ErrorsJoinedInReportOrder) {
  const Error a = errors::New("A");
  const Error b = errors::New("B");
  scriptedRuns runs([&](const call& c) -> Result<result::TracerouteRun> {
    if (!c.probe()) return makeRun(kPath, true, 9);
    // The probe that began first reports last.
    if (c.kindIndex == 0) {
      std::this_thread::sleep_for(300ms);
      return Fail(b);
    }
    return Fail(a);
  });
  auto tr = newTraceroute();
  auto p = request();
  p.TracerouteQueries = 0;
  auto doc = tr.RunTraceroute(Background(), p);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Message(), "A\nB");
  EXPECT_TRUE(errors::Is(doc.error(), a));
  EXPECT_TRUE(errors::Is(doc.error(), b));
}

// A probe whose run did not reach the destination is a lost packet, not an error.
TEST(RunTraceroute, UnansweredProbeCountsAsLost) {
  scriptedRuns runs([](const call& c) -> Result<result::TracerouteRun> {
    if (!c.probe()) return makeRun(kPath, true, 9);
    return c.kindIndex % 2 == 1 ? makeRun({""}, false, 0) : makeRun({"198.18.5.2"}, true, 7);
  });
  auto tr = newTraceroute();
  auto p = request();
  p.TracerouteQueries = 0;
  p.E2eQueries = 4;
  auto doc = tr.RunTraceroute(Background(), p);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  std::multiset<double> rtts(doc->E2eProbe.RTTs->begin(), doc->E2eProbe.RTTs->end());
  EXPECT_EQ(rtts, (std::multiset<double>{0, 0, 7, 7}));
  EXPECT_EQ(doc->E2eProbe.PacketsReceived, 2);
  EXPECT_FLOAT_EQ(doc->E2eProbe.PacketLossPercentage, 0.5f);
}

TEST(RunE2eProbeOnce, ProbeRequestAndOutcome) {
  const Error refused = errors::New("refused");
  scriptedRuns runs([&](const call& c) -> Result<result::TracerouteRun> {
    if (c.params.Hostname == "fails") return Fail(refused);
    if (c.params.Hostname == "silent") return makeRun({"198.18.1.2", ""}, false, 0);
    return makeRun({"198.18.1.2", "198.18.5.2"}, true, 4.25);
  });
  struct Case {
    std::string protocol, method, wantMethod;
  } cases[] = {
      {"tcp", "sack", "syn"},
      {"tcp", "prefer_sack", "syn"},
      {"tcp", "syn_socket", "syn_socket"},
      {"tcp", "syn", "syn"},
      {"tcp", "", ""},
      {"udp", "sack", "sack"},
      {"icmp", "prefer_sack", "prefer_sack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + "/" + c.method);
    auto p = request();
    p.Protocol = c.protocol;
    p.TCPMethod = c.method;
    p.MinTTL = 2;
    p.MaxTTL = 17;
    const size_t before = runs.calls().size();
    auto rtt = runE2eProbeOnce(Background(), 443, p);
    ASSERT_TRUE(rtt.has_value());
    EXPECT_EQ(*rtt, 4.25);
    auto calls = runs.calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().params.MinTTL, 17);
    EXPECT_EQ(calls.back().params.MaxTTL, 17);
    EXPECT_EQ(calls.back().params.TCPMethod, c.wantMethod);
    EXPECT_EQ(calls.back().port, 443);
  }

  auto silent = request();
  silent.Hostname = "silent";
  auto zero = runE2eProbeOnce(Background(), 443, silent);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 0.0);

  auto failing = request();
  failing.Hostname = "fails";
  auto err = runE2eProbeOnce(Background(), 443, failing);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().SameAs(refused));
}

TEST(RunTraceroute, PreferSackRunsKeepTheMethodProbesUseSyn) {
  scriptedRuns runs([](const call&) -> Result<result::TracerouteRun> {
    return makeRun({"198.18.5.2"}, true, 3);
  });
  auto tr = newTraceroute();
  auto p = request();
  p.Protocol = "tcp";
  p.TCPMethod = "prefer_sack";
  ASSERT_TRUE(tr.RunTraceroute(Background(), p).has_value());
  for (const call& c : runs.calls()) {
    EXPECT_EQ(c.params.TCPMethod, c.probe() ? "syn" : "prefer_sack");
  }
}

TEST(E2eProbeInterval, Table) {
  struct Case {
    int maxTTL;
    Duration timeout;
    int queries;
    Duration want;
  } cases[] = {
      {30, 3s, 50, 1s},  // 1.8 s, capped
      {10, 1s, 50, 200ms},
      {1, 1s, 3, Duration(333'333'333)},  // truncated
      {0, 3s, 5, 0ns},
      {3, -1s, 2, Duration(-1'500'000'000)},  // nothing to wait
      {255, Duration(INT64_MAX), 1, 1s},      // the product wraps without harm
      {10, 100ms, 1000000, 1000ns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e2eProbeInterval(c.maxTTL, c.timeout, c.queries).count(), c.want.count())
        << c.maxTTL << " " << c.timeout.count() << " " << c.queries;
  }
}

// Probe k starts exactly k-1 intervals after the first, on the request's clock, and the request
// returns once the last one has finished, without a pause after it. The test moves the clock
// from one pause to the next, each time first to just before the pause's end.
TEST(RunTraceroute, ProbesSpacedByTheInterval) {
  struct Case {
    int maxTTL;
    Duration timeout;
    int probes;
    Duration interval;
  } cases[] = {
      {10, 20ms, 4, 50ms}, {30, 3s, 3, 1s},  // 30 s, capped at one second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.count());
    FakeClock clock;
    scriptedRuns runs(
        [](const call&) -> Result<result::TracerouteRun> {
          return makeRun({"198.18.5.2"}, true, 3);
        },
        clock);
    Traceroute tr(std::make_shared<fakeFetcher>(Fail(errors::New("no fetcher in this test"))),
                  StartThread, clock);
    auto p = request();
    p.TracerouteQueries = 0;
    p.MaxTTL = c.maxTTL;
    p.Timeout = c.timeout;
    p.E2eQueries = c.probes;
    const SteadyTime t0 = clock.Now();
    auto [ctx, cancel] = WithCancel(Background());
    Result<result::Results> doc = Fail(errors::New("not run"));
    std::jthread requester([&, ctx = ctx] { doc = tr.RunTraceroute(ctx, p); });
    CancelGuard unblock(cancel);  // a failed check below must not leave the request waiting

    for (int k = 0; k < c.probes; ++k) {
      const auto n = static_cast<size_t>(k) + 1;
      ASSERT_TRUE(runs.awaitCalls(n)) << "probe " << k;
      ASSERT_EQ(runs.calls().size(), n);
      EXPECT_EQ(runs.calls()[k].at, t0 + c.interval * k) << "probe " << k;
      if (k + 1 == c.probes) break;
      const SteadyTime next = t0 + c.interval * (k + 1);
      ASSERT_TRUE(clock.AwaitWaiters(1));
      EXPECT_THAT(clock.Waiters(), ElementsAre(next));
      clock.AdvanceTo(next - 1ns);
      EXPECT_THAT(clock.Waiters(), ElementsAre(next));  // the pause is not over yet
      EXPECT_EQ(runs.calls().size(), n);
      clock.AdvanceTo(next);
    }
    requester.join();
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(doc->E2eProbe.RTTs->size(), static_cast<size_t>(c.probes));
    EXPECT_EQ(clock.Now(), t0 + c.interval * (c.probes - 1));
    EXPECT_TRUE(clock.Waiters().empty());
  }
}

// A request whose context ends while its end-to-end probes are spaced out: the pause is cut short
// (the clock never reaches its end), no further probe starts, the run (which, like the real ones,
// stops when its context ends) returns, and the request fails with the reason.
TEST(RunTraceroute, CancelStopsStartingProbesAndEndsTheRequestPromptly) {
  FakeClock clock;
  scriptedRuns runs(
      [](const call& c) -> Result<result::TracerouteRun> {
        if (c.probe()) return makeRun({"198.18.5.2"}, true, 3);
        if (c.ctx->WaitFor(10s)) {
          return Fail(errors::Wrapf(*c.ctx->Err(), "could not generate udp traceroute results: {}",
                                    *c.ctx->Err()));
        }
        return makeRun({"198.18.5.2"}, true, 3);
      },
      clock);
  Traceroute tr(std::make_shared<fakeFetcher>(Fail(errors::New("no fetcher in this test"))),
                StartThread, clock);
  auto p = request();
  p.TracerouteQueries = 1;
  p.MaxTTL = 30;
  p.Timeout = 3s;  // one second between probes
  p.E2eQueries = 50;
  const SteadyTime t0 = clock.Now();
  auto [ctx, cancel] = WithCancel(Background());
  Result<result::Results> got = Fail(errors::New("not run"));
  std::jthread requester([&, ctx = ctx] { got = tr.RunTraceroute(ctx, p); });
  CancelGuard unblock(cancel);
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the pause after the first probe
  EXPECT_THAT(clock.Waiters(), ElementsAre(t0 + 1s));
  cancel();
  requester.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled())) << got.error().Message();
  EXPECT_EQ(clock.Now(), t0);
  EXPECT_TRUE(clock.Waiters().empty());
  EXPECT_EQ(runs.probes().size(), 1u);
  EXPECT_EQ(runs.calls().size(), 2u);
  // Every task was handed the request's context (or a child of it): all ended with it.
  for (const call& c : runs.calls()) EXPECT_TRUE(c.ctx->Done());
}

TEST(RunTraceroute, LogLines) {
  logLines logs;
  scriptedRuns runs([](const call&) -> Result<result::TracerouteRun> {
    return makeRun({"198.18.5.2"}, true, 3);
  });
  auto fetcher = std::make_shared<fakeFetcher>(Fail(errors::New("echo service down")));
  auto tr = newTraceroute(fetcher);
  auto p = request();
  p.Hostname = "198.18.5.2";
  p.Port = 443;
  p.Protocol = "tcp";
  p.MaxTTL = 30;
  p.Timeout = 3s;
  p.TCPMethod = "syn";
  p.TracerouteQueries = 1;
  p.E2eQueries = 1;  // one probe: no wait
  p.CollectSourcePublicIP = true;
  ASSERT_TRUE(tr.RunTraceroute(Background(), p).has_value());

  auto params = logs.containing("Running traceroute with params: ");
  ASSERT_EQ(params.size(), 1u);
  EXPECT_THAT(params[0],
              HasSubstr("[INFO] Running traceroute with params: {Hostname:198.18.5.2 Port:443 "
                        "Protocol:tcp MinTTL:1 MaxTTL:30 Delay:50 Timeout:3s TCPMethod:syn "
                        "WantV6:false TCPSynParisTracerouteMode:false ReverseDns:false "
                        "CollectSourcePublicIP:true TracerouteQueries:1 E2eQueries:1 "
                        "UseWindowsDriver:false SkipPrivateHops:false ASN:false ASNZone:}"));
  // 30 x 3 s / 1 = 90 s, capped.
  EXPECT_THAT(logs.containing("e2e query delay"),
              ElementsAre(HasSubstr("[TRACE] e2e query delay: 1000 msec")));
  EXPECT_THAT(logs.containing("send e2e probe"), ElementsAre(HasSubstr("send e2e probe #1")));
  EXPECT_THAT(logs.containing("collect public ip"), ElementsAre(HasSubstr("collect public ip")));
  EXPECT_THAT(logs.containing("Error getting IP"),
              ElementsAre(HasSubstr("[DEBUG] Error getting IP: echo service down")));
}

TEST(RunTraceroute, PublicIP) {
  scriptedRuns runs([](const call&) -> Result<result::TracerouteRun> {
    return makeRun({"198.18.5.2"}, true, 3);
  });
  struct Case {
    std::string name;
    Result<IPAddr> answer;
    bool collect;
    std::string want;
    int wantCalls;
  } cases[] = {
      {"Mapped", ip("::ffff:203.0.113.5"), true, "203.0.113.5", 1},
      {"V4", ip("198.51.100.1"), true, "198.51.100.1", 1},
      {"FailureLeavesItEmpty", Fail(errors::New("no IP found")), true, "", 1},
      {"NotAsked", ip("198.51.100.1"), false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetcher = std::make_shared<fakeFetcher>(c.answer);
    auto tr = newTraceroute(fetcher);
    auto p = request();
    p.CollectSourcePublicIP = c.collect;
    auto doc = tr.RunTraceroute(Background(), p);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(doc->Source.PublicIP, c.want);
    EXPECT_EQ(fetcher->calls.load(), c.wantCalls);
  }
}

// Names are looked up for every hop, a private one included, before the private hop is
// blanked; the hop count is taken before blanking too.
TEST(RunTraceroute, EnrichThenNormaliseThenDropPrivateHops) {
  cache::testing::Clear();
  std::mutex mu;
  std::set<std::string> looked;
  auto savedLookup = reversedns::LookupAddr();
  reversedns::LookupAddr() = [&](const ContextPtr&,
                                 const std::string& addr) -> Result<reversedns::Names> {
    std::lock_guard lock(mu);
    looked.insert(addr);
    return reversedns::Names{"host-" + addr + ".example."};
  };
  scriptedRuns runs([](const call&) -> Result<result::TracerouteRun> {
    // The last hop that answered is private: it decides the hop count.
    return makeRun({"198.51.100.1", "10.20.30.40"}, false, 0);
  });
  struct Case {
    bool reverseDns, skipPrivate;
    bool wantLookups, wantPrivateKept;
  } cases[] = {
      {true, true, true, false},
      {true, false, true, true},
      {false, true, false, false},
      {false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reverseDns) + std::to_string(c.skipPrivate));
    cache::testing::Clear();
    {
      std::lock_guard lock(mu);
      looked.clear();
    }
    auto tr = newTraceroute();
    auto p = request();
    p.TracerouteQueries = 1;
    p.E2eQueries = 0;
    p.ReverseDns = c.reverseDns;
    p.SkipPrivateHops = c.skipPrivate;
    auto doc = tr.RunTraceroute(Background(), p);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    {
      std::lock_guard lock(mu);
      if (c.wantLookups) {
        EXPECT_TRUE(looked.contains("10.20.30.40"));
        EXPECT_TRUE(looked.contains("198.51.100.1"));
      } else {
        EXPECT_THAT(looked, IsEmpty());
      }
    }
    const auto& hops = *(*doc->Traceroute.Runs)[0].Hops;
    EXPECT_EQ(doc->Traceroute.HopCount.Max, 2);
    EXPECT_EQ(hops[0]->IPAddress, ip("198.51.100.1"));
    EXPECT_EQ(hops[0]->ReverseDns.size(), c.reverseDns ? 1u : 0u);
    EXPECT_EQ(hops[1]->TTL, 2);
    if (c.wantPrivateKept) {
      EXPECT_EQ(hops[1]->IPAddress, ip("10.20.30.40"));
      EXPECT_EQ(hops[1]->ReverseDns.size(), c.reverseDns ? 1u : 0u);
      EXPECT_TRUE(hops[1]->Reachable);
    } else {
      EXPECT_FALSE(hops[1]->IPAddress.IsValid());
      EXPECT_THAT(hops[1]->ReverseDns, IsEmpty());
      EXPECT_FALSE(hops[1]->Reachable);
    }
  }
  reversedns::LookupAddr() = savedLookup;
  cache::testing::Clear();
}

// A thread starter that lets `allowed` threads start and then fails like a process
// that has run out of threads.
ThreadStarter limitedStarter(int allowed, std::atomic<int>& attempts) {
  return [allowed, &attempts](std::function<void()> body) -> Result<std::jthread> {
    if (attempts.fetch_add(1) >= allowed) {
      return Fail(errors::Wrap("cannot start thread", errors::FromErrno(EAGAIN)));
    }
    return StartThread(std::move(body));
  };
}

TEST(RunTraceroute, TaskThatCannotStartFailsTheRequest) {
  std::atomic<int> finished{0};
  scriptedRuns runs([&](const call&) -> Result<result::TracerouteRun> {
    std::this_thread::sleep_for(20ms);
    ++finished;
    return makeRun({"198.18.5.2"}, true, 3);
  });
  struct Case {
    std::string name;
    int runs, probes, allowed;
    bool publicIP;
    std::string wantErr;  // empty: success
    int wantCalls;
  } cases[] = {
      {"RunTask", 4, 2, 2, false,
       "cannot start traceroute run: cannot start task: cannot start thread: ", 2},
      {"ProbeTask", 2, 3, 3, false,
       "cannot start e2e probe: cannot start task: cannot start thread: ", 3},
      // Far more tasks than the process can have: the request ends at the first refusal.
      {"HugeCounts", 1000000, 1000000, 5, false,
       "cannot start traceroute run: cannot start task: cannot start thread: ", 5},
      // Without its own thread the public address is just missing.
      {"PublicIPTask", 1, 1, 2, true, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> attempts{0};
    finished = 0;
    const size_t before = runs.calls().size();
    auto fetcher = std::make_shared<fakeFetcher>(ip("198.51.100.9"));
    Traceroute tr(fetcher, limitedStarter(c.allowed, attempts));
    auto p = request();
    p.TracerouteQueries = c.runs;
    p.E2eQueries = c.probes;
    p.CollectSourcePublicIP = c.publicIP;
    const auto t0 = Clock::now();
    auto doc = tr.RunTraceroute(Background(), p);
    EXPECT_LT(Clock::now() - t0, 10s);
    // The tasks that did start have all finished by the time the request returns.
    EXPECT_EQ(finished.load(), c.wantCalls);
    EXPECT_EQ(runs.calls().size() - before, static_cast<size_t>(c.wantCalls));
    EXPECT_EQ(attempts.load(), c.allowed + 1);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(doc.has_value()) << doc.error().Message();
      EXPECT_EQ(doc->Source.PublicIP, "");
      EXPECT_EQ(fetcher->calls.load(), 0);
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_THAT(doc.error().Message(), StartsWith(c.wantErr));
      EXPECT_TRUE(errors::IsErrno(doc.error(), EAGAIN));
    }
  }
}

// Requests that go on at the same time on one Traceroute keep their documents apart.
TEST(RunTraceroute, ConcurrentRequestsShareOneTraceroute) {
  scriptedRuns runs([](const call& c) -> Result<result::TracerouteRun> {
    std::this_thread::sleep_for(5ms);
    const std::string& target = c.params.Hostname;  // "address:port"
    return makeRun({target.substr(0, target.find(':'))}, true, 1);
  });
  auto fetcher = std::make_shared<fakeFetcher>(ip("198.51.100.9"));
  auto tr = newTraceroute(fetcher);
  const std::vector<std::string> targets = {"198.18.5.2", "198.18.4.2", "198.18.3.2"};
  std::vector<Result<result::Results>> docs(targets.size(), Fail(errors::New("not run")));
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < targets.size(); ++i) {
      threads.emplace_back([&, i] {
        auto p = request();
        p.Hostname = targets[i];
        p.CollectSourcePublicIP = true;
        docs[i] = tr.RunTraceroute(Background(), p);
      });
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    ASSERT_TRUE(docs[i].has_value()) << docs[i].error().Message();
    EXPECT_EQ(docs[i]->Destination.Hostname, targets[i]);
    EXPECT_EQ(docs[i]->Source.PublicIP, "198.51.100.9");
    ASSERT_EQ(docs[i]->Traceroute.Runs->size(), 3u);
    for (const auto& run : *docs[i]->Traceroute.Runs) {
      EXPECT_EQ((*run.Hops)[0]->IPAddress, ip(targets[i]));
    }
    EXPECT_EQ(docs[i]->E2eProbe.RTTs->size(), 2u);
  }
}

TEST(RunTraceroute, ProgressCountsFinishedTasks) {
  scriptedRuns runs([](const call& c) -> Result<result::TracerouteRun> {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * c.kindIndex));
    if (c.probe() && c.kindIndex == 1) return Fail(errors::New("lost"));
    return makeRun({"198.18.5.2"}, true, 3);
  });
  auto tr = newTraceroute();
  std::vector<ProgressEvent> events;  // calls never overlap, so no lock of our own
  auto p = request();
  p.E2eQueries = 3;
  auto doc =
      tr.RunTraceroute(Background(), p, [&](const ProgressEvent& e) { events.push_back(e); });
  // A failing probe still counts as finished.
  ASSERT_FALSE(doc.has_value());
  ASSERT_EQ(events.size(), 6u);
  ProgressEvent last;
  for (const auto& e : events) {
    EXPECT_EQ(e.RunsTotal, 3);
    EXPECT_EQ(e.E2eTotal, 3);
    // Exactly one count moved, by one.
    EXPECT_EQ((e.RunsDone - last.RunsDone) + (e.E2eDone - last.E2eDone), 1);
    EXPECT_GE(e.RunsDone, last.RunsDone);
    EXPECT_GE(e.E2eDone, last.E2eDone);
    last = e;
  }
  EXPECT_EQ(last.RunsDone, 3);
  EXPECT_EQ(last.E2eDone, 3);

  // Negative counts report totals of 0; an empty callback is allowed.
  events.clear();
  p.TracerouteQueries = -1;
  p.E2eQueries = 1;
  auto one =
      tr.RunTraceroute(Background(), p, [&](const ProgressEvent& e) { events.push_back(e); });
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].RunsTotal, 0);
  EXPECT_EQ(events[0].E2eTotal, 1);
  auto quiet = tr.RunTraceroute(Background(), request(), ProgressFunc());
  EXPECT_TRUE(quiet.has_value()) << quiet.error().Message();
}

TEST(NewTraceroute, ServesARequest) {
  scriptedRuns runs([](const call&) -> Result<result::TracerouteRun> {
    return makeRun({"198.18.5.2"}, true, 3);
  });
  auto tr = NewTraceroute();
  ASSERT_NE(tr, nullptr);
  auto doc = tr->RunTraceroute(Background(), request());
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(doc->Traceroute.Runs->size(), 3u);
}

}  // namespace
}  // namespace trelvik::traceroute

namespace trelvik::traceroute {
namespace {

TEST(BlocksItsThread, WhatWaitsOutsideTheFiberAwarePrimitives) {
  auto with = [](const std::function<void(TracerouteParams&)>& change) {
    TracerouteParams p;
    p.Hostname = "198.18.5.2";
    p.Protocol = "udp";
    change(p);
    return p;
  };
  const struct {
    std::string name;
    TracerouteParams params;
    bool blocks;
  } cases[] = {
      {"udp to an address", with([](TracerouteParams&) {}), false},
      {"icmp to an address and port", with([](TracerouteParams& p) {
         p.Protocol = "icmp";
         p.Hostname = "198.18.5.2:80";
       }),
       false},
      {"tcp syn to a bracketed v6 address", with([](TracerouteParams& p) {
         p.Protocol = "tcp";
         p.TCPMethod = "syn";
         p.Hostname = "[2001:db8::2]:443";
       }),
       false},
      {"a bare v6 address", with([](TracerouteParams& p) { p.Hostname = "2001:db8::2"; }), false},
      {"a host name", with([](TracerouteParams& p) { p.Hostname = "target.lab"; }), true},
      {"a host name and port", with([](TracerouteParams& p) { p.Hostname = "target.lab:53"; }),
       true},
      {"reverse DNS", with([](TracerouteParams& p) { p.ReverseDns = true; }), true},
      {"AS numbers", with([](TracerouteParams& p) { p.ASN = true; }), true},
      {"the public address", with([](TracerouteParams& p) { p.CollectSourcePublicIP = true; }),
       true},
      {"the driver", with([](TracerouteParams& p) { p.UseWindowsDriver = true; }), true},
      {"unprivileged", with([](TracerouteParams& p) { p.Unprivileged = true; }), true},
      {"the socket method", with([](TracerouteParams& p) {
         p.Protocol = "tcp";
         p.TCPMethod = "syn_socket";
       }),
       true},
      {"sack", with([](TracerouteParams& p) {
         p.Protocol = "tcp";
         p.TCPMethod = "prefer_sack";
       }),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BlocksItsThread(c.params), c.blocks) << c.name;
  }
}

}  // namespace
}  // namespace trelvik::traceroute
