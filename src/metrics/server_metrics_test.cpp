// The server's own metrics: request counting and timing with bounded labels, the in-flight
// guard, probe and failure counters, the process metrics read from a procfs fixture and
// from this process, concurrent use, and the text format.
#include "metrics/server_metrics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "common/probe_tally.h"
#include "metrics/exposition_testing.h"

namespace trelvik::metrics {
namespace {

using testing::Exposition;
using testing::ParseExposition;

// A procfs fixture that no test shares: Self/stat, Self/limits, Self/fd/, Stat.
class ProcFixture {
 public:
  // The process id separates test binaries running at the same time, and the counter separates
  // fixtures within one process. Creating self/fd also creates self, which Write needs because a
  // file stream does not create directories.
  ProcFixture() {
    root_ = std::filesystem::temp_directory_path() /
            fmt::format("trelvik-proc-{}-{}", getpid(), counter_++);
    std::filesystem::create_directories(root_ / "self" / "fd");
  }
  // Removes the whole tree, so a fixture must outlive every read made through its Sources.
  ~ProcFixture() { std::filesystem::remove_all(root_); }
  // Replaces the file's whole content. The temporary stream is closed at the end of the statement,
  // so the text is in place before the test reads it back.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name) << text;
  }
  // An empty file is enough, because the open descriptor count comes from the number of entries
  // and not from what they hold.
  void AddFd(const std::string& name) { Write("self/fd/" + name, ""); }
  // Tick rate and page size are fixed here, so that the expected seconds and bytes do not depend
  // on the machine running the test.
  ProcSources Sources() const {
    return ProcSources{
        .Self = root_ / "self", .Stat = root_ / "stat", .ClockTicks = 100, .PageSize = 4096};
  }

 private:
  // Shared by all fixtures, so that two in the same process never get the same directory.
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

// A stat line whose command name holds ") (", spaces and a closing parenthesis: fields
// 3.. follow the last ')'. utime 250 and stime 50 ticks, starttime 1234 ticks, vsize
// 123456789 bytes, rss 300 pages.
constexpr const char* kStat =
    "4242 (trv) (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 7 0 1234 "
    "123456789 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
// btime is the boot time in epoch seconds, to which the process's start ticks are added; the other
// lines check that it is found by name.
constexpr const char* kSystemStat = "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n";
// The soft and hard limits for open files differ, so a test can tell which column was read.
constexpr const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 524288               files     \n";

TEST(ProcessStats, ReadsTheFixture) {
  ProcFixture proc;
  proc.Write("self/stat", kStat);
  proc.Write("stat", kSystemStat);
  proc.Write("self/limits", kLimits);
  // The gap between 2 and 7 tells counting entries, which gives 4, from taking the highest number.
  for (const char* fd : {"0", "1", "2", "7"}) proc.AddFd(fd);
  auto s = ReadProcessStats(proc.Sources());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // utime and stime together: (250 + 50) ticks / 100 per second = 3 seconds.
  EXPECT_DOUBLE_EQ(s->CPUSeconds, 3.0);
  // 1234 ticks / 100 per second = 12.34 seconds after boot.
  EXPECT_DOUBLE_EQ(s->StartTimeSeconds, 1700000000 + 12.34);
  EXPECT_DOUBLE_EQ(s->VirtualBytes, 123456789);
  // rss is in pages and must be scaled, while vsize above is already in bytes.
  EXPECT_DOUBLE_EQ(s->ResidentBytes, 300 * 4096);
  EXPECT_DOUBLE_EQ(s->OpenFds, 4);
  // The soft limit, not the hard limit of 524288.
  EXPECT_EQ(s->MaxFds, 1024);

  // An unlimited soft limit is a valid answer: the read succeeds and just MaxFds stays empty.
  proc.Write("self/limits", "Max open files            unlimited            unlimited     files\n");
  auto unlimited = ReadProcessStats(proc.Sources());
  ASSERT_TRUE(unlimited.has_value());
  EXPECT_FALSE(unlimited->MaxFds.has_value());
}

// Each case spoils one input and leaves the others good, so the message must name that input.
TEST(ProcessStats, NamesWhatIsMissingOrMalformed) {
  struct Case {
    std::string name;
    std::string stat, systemStat, limits;
    std::string error;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"no stat", "", kSystemStat, kLimits, "cannot read"},
      {"no command name", "4242 trv S 1 2 3", kSystemStat, kLimits, "no command name"},
      {"short stat", "4242 (trv) S 1 2 3\n", kSystemStat, kLimits, "too few fields"},
      {"no btime", kStat, "cpu 1 2 3\n", kLimits, "no btime"},
      {"no open files limit", kStat, kSystemStat, "Max cpu time unlimited\n",
       "no \"Max open files\""},
  };
  // A new fixture for each case, so that no file written for an earlier case is still there.
  for (const auto& c : cases) {
    ProcFixture proc;
    // An empty stat means the file is not created at all, which tests the failure to read it and
    // not the parsing of an empty text.
    if (!c.stat.empty()) proc.Write("self/stat", c.stat);
    proc.Write("stat", c.systemStat);
    proc.Write("self/limits", c.limits);
    auto s = ReadProcessStats(proc.Sources());
    // Stops here on an unexpected success, because the next line asks for the error.
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << s.error().Message();
  }
}

TEST(ProcessStats, ThisProcess) {
  auto s = ReadProcessStats();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  const double now = static_cast<double>(std::time(nullptr));
  // The bounds are loose on purpose: a test process is taken to be less than a day old, and the
  // extra second above allows for rounding in a start time built from whole boot seconds plus
  // ticks.
  EXPECT_GT(s->StartTimeSeconds, now - 24 * 3600);
  EXPECT_LE(s->StartTimeSeconds, now + 1);
  // More than 1 MiB; a figure left in pages would normally be far smaller.
  EXPECT_GT(s->ResidentBytes, 1 << 20);
  EXPECT_GE(s->VirtualBytes, s->ResidentBytes);
  // Assumes the test was started with standard input, output and error open.
  EXPECT_GE(s->OpenFds, 3);
  EXPECT_GE(s->CPUSeconds, 0);
}

TEST(ServerMetrics, CountsAndTimesRequestsByPathAndCode) {
  ServerMetrics m;
  m.ObserveRequest("/probe", 200, 1500ms);
  m.ObserveRequest("/probe", 200, 3ms);
  m.ObserveRequest("/traceroute", 400, 20ms);
  // Paths outside the known set share one label: a scanner cannot add series.
  m.ObserveRequest("/../etc/passwd", 404, 1ms);
  // The quote would need escaping in a label value, but the path is replaced by "other" before it
  // gets there.
  m.ObserveRequest("/x\"y", 404, 1ms);
  const Exposition e = ParseExposition(m.Expose());
  ASSERT_TRUE(e.errors.empty()) << e.errors.front();

  EXPECT_EQ(e.Value(R"(trelvik_http_requests_total{code="200",path="/probe"})"), 2);
  EXPECT_EQ(e.Value(R"(trelvik_http_requests_total{code="400",path="/traceroute"})"), 1);
  EXPECT_EQ(e.Value(R"(trelvik_http_requests_total{code="404",path="other"})"), 2);
  // Three series from five requests: /probe with 200, /traceroute with 400, and other with 404.
  EXPECT_EQ(e.Count("trelvik_http_requests_total"), 3);
  EXPECT_EQ(e.type.at("trelvik_http_requests_total"), "counter");

  const std::string h = "trelvik_http_request_duration_seconds";
  EXPECT_EQ(e.type.at(h), "histogram");
  // Buckets are cumulative. The 3 ms request (0.003) is within 0.005; the 1500 ms one (1.5) is
  // above 1 and first counted at 2.5, so the counts run 1, 1, 2 and 2 at +Inf.
  EXPECT_EQ(e.Value(h + R"(_bucket{path="/probe",le="0.005"})"), 1);
  EXPECT_EQ(e.Value(h + R"(_bucket{path="/probe",le="1"})"), 1);
  EXPECT_EQ(e.Value(h + R"(_bucket{path="/probe",le="2.5"})"), 2);
  EXPECT_EQ(e.Value(h + R"(_bucket{path="/probe",le="+Inf"})"), 2);
  EXPECT_EQ(e.Value(h + R"(_count{path="/probe"})"), 2);
  // 1.5 + 0.003 seconds, compared with a tolerance because the sum is a floating-point one.
  EXPECT_NEAR(*e.Value(h + R"(_sum{path="/probe"})"), 1.503, 1e-9);
  EXPECT_EQ(e.Value(h + R"(_count{path="other"})"), 2);
  // Families from the registry, the tallies and procfs must all carry help and type.
  // process_max_fds is not asked for, since it is absent where the limit is unlimited.
  for (const char* family :
       {"trelvik_http_requests_total", "trelvik_http_requests_in_flight",
        "trelvik_http_request_duration_seconds", "trelvik_probes_sent_total",
        "trelvik_probe_answers_total", "trelvik_traceroute_failures_total",
        "trelvik_raw_frames_total", "trelvik_raw_frames_unclaimed_total",
        "trelvik_raw_frames_overflow_total", "process_cpu_seconds_total",
        "process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_TRUE(e.help.contains(family)) << family;
    EXPECT_TRUE(e.type.contains(family)) << family;
  }
}

TEST(ServerMetrics, InFlightGuardActsOnce) {
  ServerMetrics m;
  // Takes a new exposition at each call, so each check sees the gauge as it is at that moment.
  auto inFlight = [&] {
    return ParseExposition(m.Expose()).Value("trelvik_http_requests_in_flight");
  };
  EXPECT_EQ(inFlight(), 0);
  {
    auto a = m.StartRequest("/probe");
    auto b = m.StartRequest("/metrics");
    EXPECT_EQ(inFlight(), 2);
    a.Finish(200);
    a.Finish(500);  // already counted
    EXPECT_EQ(inFlight(), 1);
    // At the end of the block the new guard still holds the request and lowers the gauge from 1 to
    // 0; b and a are closed by then and change nothing. A second decrement would show as -1 below.
    auto moved = std::move(b);  // the moved-from guard ends without effect
  }
  EXPECT_EQ(inFlight(), 0);
  const Exposition e = ParseExposition(m.Expose());
  EXPECT_EQ(e.Value(R"(trelvik_http_requests_total{code="200",path="/probe"})"), 1);
  EXPECT_EQ(e.Count(R"(trelvik_http_requests_total{code="500")"), 0);
  // The guard that ended unfinished counted no request.
  EXPECT_EQ(e.Count("trelvik_http_requests_total"), 1);
}

// trelvik_probes_sent_total{protocol="udp"} and the like.
std::string probeKey(std::string_view family, common::ProbeProtocol protocol) {
  // Doubled braces are fmt's escape for literal ones; the single pairs take the family and the
  // protocol name.
  return fmt::format(R"({}{{protocol="{}"}})", family, common::ProbeProtocolName(protocol));
}

TEST(ServerMetrics, ProbesAndFailures) {
  using common::ProbeProtocol;
  ServerMetrics m;
  Exposition e = ParseExposition(m.Expose());
  // Every failure kind and every protocol is there from the start.
  for (const char* kind :
       {"invalid_request", "resolve", "deadline", "canceled", "resources", "probe"}) {
    EXPECT_EQ(e.Value(fmt::format(R"(trelvik_traceroute_failures_total{{kind="{}"}})", kind)), 0)
        << kind;
  }
  // One series for each of UDP, TCP and ICMP, present even where nothing was counted.
  EXPECT_EQ(e.Count("trelvik_probes_sent_total"), 3);
  EXPECT_EQ(e.Count("trelvik_probe_answers_total"), 3);

  // The probe counters are the process-wide tally, read at exposition: what this process sent
  // before the exposition is there, without going through ServerMetrics.
  struct Case {
    ProbeProtocol protocol;
    int sent;
    int answered;
  } cases[] = {
      {ProbeProtocol::kUDP, 2, 1}, {ProbeProtocol::kTCP, 0, 0}, {ProbeProtocol::kICMP, 1, 0}};
  std::vector<common::ProbeTally> before;
  for (const auto& c : cases) {
    // The tally belongs to the process and other tests add to it, so the expected values are this
    // starting point plus what the case counts: UDP must end 2 sent and 1 answered higher.
    before.push_back(common::ProbeCounts(c.protocol));
    for (int i = 0; i < c.sent; ++i) common::CountProbeSent(c.protocol);
    for (int i = 0; i < c.answered; ++i) common::CountProbeAnswered(c.protocol);
  }
  // Failures, unlike probes, are counted in this object's own registry, so the check below can
  // expect exactly 2.
  m.CountTracerouteFailure(FailureKind::kDeadline);
  m.CountTracerouteFailure(FailureKind::kDeadline);
  e = ParseExposition(m.Expose());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(common::ProbeProtocolName(c.protocol));
    EXPECT_EQ(e.Value(probeKey("trelvik_probes_sent_total", c.protocol)),
              static_cast<double>(before[i].Sent + c.sent));
    EXPECT_EQ(e.Value(probeKey("trelvik_probe_answers_total", c.protocol)),
              static_cast<double>(before[i].Answered + c.answered));
  }
  EXPECT_EQ(e.Count("trelvik_probes_sent_total"), 3);
  EXPECT_EQ(e.Value(R"(trelvik_traceroute_failures_total{kind="deadline"})"), 2);
}

TEST(ServerMetrics, ClassifiesTheLibrarysErrors) {
  struct Case {
    std::string name;
    Error err;
    FailureKind want;
  };
  // Unwraps the result of Join, so that a case can hold the Error by value.
  auto join = [](std::vector<Error> errs) { return *errors::Join(std::move(errs)); };
  // The deadline and canceled cases are recognised by the error itself inside a wrap or a join,
  // the others by their text. In the canceled join, the first message alone would give kProbe; the
  // second cause decides.
  const std::vector<Case> cases = {
      {"deadline wrapped", errors::Wrapf(ErrDeadlineExceeded(), "run: {}", "x"),
       FailureKind::kDeadline},
      {"canceled in a join",
       join({errors::New("could not generate icmp traceroute results: x"), ErrCanceled()}),
       FailureKind::kCanceled},
      {"unknown protocol", errors::New("unknown Protocol: \"sctp\""), FailureKind::kInvalidRequest},
      {"unexpected method", errors::New("unexpected TCPMethod: fin"), FailureKind::kInvalidRequest},
      {"resolve",
       join({errors::New("invalid target: no such host"),
             errors::New("invalid target: no such host")}),
       FailureKind::kResolve},
      {"thread", errors::New("cannot start traceroute run: Resource temporarily unavailable"),
       FailureKind::kResources},
      {"socket", errors::New("failed to create raw socket: Operation not permitted"),
       FailureKind::kResources},
      {"other", errors::New("could not generate udp traceroute results: ReceiveProbe() failed"),
       FailureKind::kProbe},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyFailure(c.err), c.want) << c.name;
}

TEST(ServerMetrics, ProcessMetricsComeFromProcfsAtExposition) {
  ProcFixture proc;
  proc.Write("self/stat", kStat);
  proc.Write("stat", kSystemStat);
  proc.Write("self/limits", kLimits);
  proc.AddFd("0");
  // The object keeps the fixture's paths and not its contents, so proc must live as long as m is
  // exposed.
  ServerMetrics m(ServerMetrics::DefaultPaths(), proc.Sources());
  Exposition e = ParseExposition(m.Expose());
  EXPECT_EQ(e.Value("process_cpu_seconds_total"), 3);
  EXPECT_EQ(e.type.at("process_cpu_seconds_total"), "counter");
  // 300 pages of 4096 bytes, 1228800 in all.
  EXPECT_EQ(e.Value("process_resident_memory_bytes"), 300 * 4096);
  EXPECT_EQ(e.Value("process_virtual_memory_bytes"), 123456789);
  EXPECT_EQ(e.Value("process_open_fds"), 1);
  EXPECT_EQ(e.Value("process_max_fds"), 1024);
  // Boot time 1700000000 plus 1234 ticks at 100 per second.
  EXPECT_EQ(e.Value("process_start_time_seconds"), 1700000012.34);
  EXPECT_EQ(e.type.at("process_start_time_seconds"), "gauge");

  // Read again at every exposition.
  proc.AddFd("1");
  EXPECT_EQ(ParseExposition(m.Expose()).Value("process_open_fds"), 2);

  // Without procfs the process families are left out and the rest is still there.
  proc.Write("self/stat", "garbage");
  e = ParseExposition(m.Expose());
  EXPECT_FALSE(e.HasFamily("process_cpu_seconds_total"));
  EXPECT_TRUE(e.HasFamily("trelvik_http_requests_in_flight"));
}

TEST(ServerMetrics, ConcurrentUseCountsEverything) {
  ServerMetrics m;
  // Earlier tests in the same process may already have counted TCP probes, so the totals are
  // checked as a difference from here.
  const common::ProbeTally before = common::ProbeCounts(common::ProbeProtocol::kTCP);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<bool> done{false};
  // Exposes while the writers count, to check that an exposition taken in the middle of updates is
  // still well formed. Exact values are left to the end, when nothing changes any more.
  std::thread reader([&] {
    // Bounded: stops when the writers are done or after 2000 expositions.
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      const Exposition e = ParseExposition(m.Expose());
      EXPECT_TRUE(e.errors.empty());
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; m is captured by reference
    // and outlives them, as they are joined below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Threads 1 and 3 use /probe, threads 0 and 2 use /metrics, so each path gets 2 * 500 =
        // 1000 requests.
        auto r = m.StartRequest(t % 2 ? "/probe" : "/metrics");
        common::CountProbeSent(common::ProbeProtocol::kTCP);
        // Even rounds only: 250 answers per thread, 1000 in all for 2000 probes sent.
        if (i % 2 == 0) common::CountProbeAnswered(common::ProbeProtocol::kTCP);
        r.Finish(200);
      }
    });
  }
  // The order matters: done is set after the last writer has ended, so the reader is not told to
  // stop while they still count, and the reader is joined before the final exposition.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  const Exposition e = ParseExposition(m.Expose());
  EXPECT_EQ(e.Value(R"(trelvik_http_requests_total{code="200",path="/probe"})"),
            kThreads / 2 * kPerThread);
  EXPECT_EQ(e.Value(R"(trelvik_http_requests_total{code="200",path="/metrics"})"),
            kThreads / 2 * kPerThread);
  EXPECT_EQ(e.Value(R"(trelvik_probes_sent_total{protocol="tcp"})"),
            static_cast<double>(before.Sent + kThreads * kPerThread));
  EXPECT_EQ(e.Value(R"(trelvik_probe_answers_total{protocol="tcp"})"),
            static_cast<double>(before.Answered + kThreads * kPerThread / 2));
  // Every guard was finished, so increments and decrements from all four threads must cancel out.
  EXPECT_EQ(e.Value("trelvik_http_requests_in_flight"), 0);
}

TEST(ServerMetrics, PassesPromtool) {
  const auto promtool = testing::FindPromtool();
  // The tool is optional: without it the test is skipped, not failed.
  if (!promtool) GTEST_SKIP() << "promtool is not installed";
  ServerMetrics m;
  // Gives the path-labelled families a series, so that the tool also checks a counter and a
  // histogram with samples.
  m.ObserveRequest("/probe", 200, 1500ms);
  common::CountProbeSent(common::ProbeProtocol::kUDP);
  common::CountProbeAnswered(common::ProbeProtocol::kUDP);
  m.CountTracerouteFailure(FailureKind::kResolve);
  const std::string text = m.Expose();
  const auto [status, out] = testing::RunPromtool(*promtool, "check metrics", text);
  // On failure both the tool's output and the exposition are printed, so the rejected line can be
  // found.
  EXPECT_EQ(status, 0) << out << "\n" << text;
}

}  // namespace
}  // namespace trelvik::metrics
