// The server as Prometheus sees it in the lab. A real Prometheus (the Debian package), started
// in the lab's client namespace with deploy/prometheus.yml (its jobs and relabelling as they
// are; only the destinations, the server's address and the intervals changed for the lab),
// scrapes this program's server a few times, and its query API must then hold the lab's path:
// every hop at its address with a plausible RTT, no end-to-end loss, every probe successful.
// Beside it: a scrape with a 10 s timeout of a probe with default parameters answers inside
// those 10 s, and the live /probe and /metrics answers pass `promtool check metrics`.
// Prometheus listens on the namespace's loopback only, keeps its data in a temporary
// directory, and is ended with the test on every path.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition_testing.h"
#include "server/server.h"
#include "server/testing/loopback_server.h"

namespace trelvik::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string labVar(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  return v ? v : "";
}

std::optional<std::string> findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string path = fmt::format("{}/{}", dir, name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// A file of this source tree, `rel` from its top. This file's name as compiled is absolute, or
// relative to the build directory, which is where the test programs are linked.
std::optional<fs::path> sourceFile(const std::string& rel) {
  std::vector<fs::path> roots;
  if (const char* dir = std::getenv("TRELVIK_SOURCE_DIR")) roots.emplace_back(dir);
  const fs::path self(__FILE__);  // <top>/src/server/prometheus_lab_test.cpp
  std::error_code ec;
  if (self.is_absolute()) {
    roots.push_back(self.parent_path() / ".." / "..");
  } else if (const fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec) {
    roots.push_back(exe.parent_path() / self.parent_path() / ".." / "..");
  }
  if (const fs::path cwd = fs::current_path(ec); !ec) roots.push_back(cwd);
  for (const fs::path& root : roots) {
    const fs::path p = (root / rel).lexically_normal();
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it soon after), or 0.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// A directory under the system's temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string name = (fs::temp_directory_path() / "trelvik-prometheus-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A program run in the background, its standard output and error into a log file. Stop (or the
// end of the object) ends it: SIGTERM, then SIGKILL after 5 s. Should this process die first,
// the kernel kills it (the parent-death signal of the thread that started it).
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const fs::path& log) : argv_(std::move(argv)) {
    std::vector<char*> args;
    for (std::string& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || nullFd < 0) {
      if (logFd >= 0) ::close(logFd);
      if (nullFd >= 0) ::close(nullFd);
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec: the parent has other threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(nullFd, 0);
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
      ::close_range(3, ~0U, 0);  // the server's sockets stay with the server
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(logFd);
    ::close(nullFd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  bool Started() const { return pid_ > 0; }

  bool Running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

  void Stop() {
    if (!Running()) return;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (Running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    if (Running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
    }
  }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// deploy/prometheus.yml rewritten for the lab: every documentation address among the targets
// becomes a lab destination (the first distinct one the lab's target, the next ones its routers
// from the last one backwards), the server's address 127.0.0.1:3765 this test's server, and
// every interval and timeout `interval`. Jobs, parameters and relabelling stay as they are.
struct LabConfig {
  std::string Text;
  std::map<std::string, int> HopOf;  // each lab destination used -> its hop number
  std::set<std::string> Targets;     // the target entries, as rewritten
  int ProbeTargets = 0;              // target entries rewritten to lab destinations
  int ServerRefs = 0;                // places rewritten to this test's server
};

LabConfig labConfig(const std::string& deploy, const std::string& serverAddr,
                    const std::vector<std::string>& labHops, const std::string& interval) {
  LabConfig out;
  std::string text = std::regex_replace(
      deploy, std::regex(R"((scrape_interval|scrape_timeout|evaluation_interval):\s*\S+)"),
      "$1: " + interval);

  const std::regex server(R"((127\.0\.0\.1|localhost):3765\b)");
  out.ServerRefs = static_cast<int>(std::distance(
      std::sregex_iterator(text.begin(), text.end(), server), std::sregex_iterator()));
  text = std::regex_replace(text, server, serverAddr);

  // Destinations in the order they are preferred: the target, then the routers backwards.
  std::vector<int> order;
  for (int k = static_cast<int>(labHops.size()); k >= 1; --k) order.push_back(k);
  std::map<std::string, std::string> mapped;  // documentation address -> lab address
  const std::regex documentation(R"(\b(192\.0\.2|198\.51\.100|203\.0\.113)\.\d{1,3}(:\d+)?\b)");
  std::string rewritten;
  auto last = text.cbegin();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), documentation);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    const std::string port = m[2].str();
    const std::string address = m.str().substr(0, m.length() - port.size());
    if (!mapped.contains(address)) {
      const int hop = order[mapped.size() % order.size()];
      mapped[address] = labHops[hop - 1];
      out.HopOf[labHops[hop - 1]] = hop;
    }
    rewritten.append(last, m[0].first);
    rewritten += mapped[address] + port;
    out.Targets.insert(mapped[address] + port);
    last = m[0].second;
    ++out.ProbeTargets;
  }
  rewritten.append(last, text.cend());
  out.Text = rewritten;
  return out;
}

// One sample of an instant query: the series' labels and its value.
struct Sample {
  std::map<std::string, std::string> Labels;
  double Value = 0;

  std::string Label(const std::string& name) const {
    auto it = Labels.find(name);
    return it == Labels.end() ? "" : it->second;
  }
};

class PrometheusLab : public testing::Test {
 protected:
  void SetUp() override {
    if (labVar("TRV_LAB_TARGET4").empty()) {
      GTEST_SKIP() << "not inside the lab (run it through lab/run-in-client)";
    }
    hops_ = std::atoi(labVar("TRV_LAB_HOPS").c_str());
    ASSERT_GE(hops_, 2) << "TRV_LAB_HOPS";
    for (int k = 1; k <= hops_; ++k) {
      labHops_.push_back(labVar(fmt::format("TRV_LAB_HOP{}_4", k)));
      ASSERT_FALSE(labHops_.back().empty()) << "TRV_LAB_HOP" << k << "_4";
    }
    delay_ = std::chrono::microseconds(std::atol(labVar("TRV_LAB_DELAY_US").c_str()));
    auto s = LoopbackServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  // GET `path` from the server, with `headers`.
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    return server_->Get(path, headers);
  }

  int hops_ = 0;
  std::vector<std::string> labHops_;  // hop k's IPv4 address at [k-1]; the target last
  std::chrono::microseconds delay_{};
  std::unique_ptr<LoopbackServer> server_;
};

// An instant query of Prometheus's HTTP API on 127.0.0.1:`port`; nothing when it does not
// answer a vector.
std::optional<std::vector<Sample>> query(int port, const std::string& promql) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2s);
  c.set_read_timeout(5s);
  httplib::Result res = c.Get("/api/v1/query", httplib::Params{{"query", promql}}, {});
  if (!res || res->status != 200) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || doc.value("status", "") != "success" ||
      doc["data"].value("resultType", "") != "vector") {
    return std::nullopt;
  }
  std::vector<Sample> out;
  for (const auto& r : doc["data"]["result"]) {
    Sample s;
    for (const auto& [k, v] : r["metric"].items()) s.Labels[k] = v.get<std::string>();
    s.Value = std::strtod(r["value"][1].get<std::string>().c_str(), nullptr);
    out.push_back(std::move(s));
  }
  return out;
}

std::string tail(const fs::path& log, size_t bytes = 3000) {
  const std::string text = readFile(log);
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// Prometheus with the deployment's configuration scrapes /probe for the lab's destinations and
// /metrics, every 5 s, until each destination has been scraped twice (30 s at most). 5 s is the
// shortest interval at which the deployment's TCP job (SYN method, 30 TTLs one after the other,
// 100 ms of receive overrun each) keeps a timeout above the lab's RTT; at 3 s its plan comes
// down to 1 ms timeouts and end-to-end answers arrive too late. Then, over every scrape: each
// target up, each probe successful, the destination at its hop, no end-to-end loss, every TTL up
// to it answered by that hop's address with an RTT between the lab's delay floor (2 x hop x
// link delay, the path's own) and 100 ms, and the probes shortened to fit the scrape timeout,
// which Prometheus sends.
TEST_F(PrometheusLab, PrometheusScrapesEveryHopOfTheLabPath) {
  const std::optional<std::string> prometheus = findProgram("prometheus");
  if (!prometheus) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  const std::optional<fs::path> deployFile = sourceFile("deploy/prometheus.yml");
  ASSERT_TRUE(deployFile) << "deploy/prometheus.yml not found (set TRELVIK_SOURCE_DIR)";

  const std::string serverAddr = fmt::format("127.0.0.1:{}", server_->port());
  const LabConfig cfg = labConfig(readFile(*deployFile), serverAddr, labHops_, "5s");
  ASSERT_GE(cfg.ServerRefs, 1) << "deploy/prometheus.yml no longer sends scrapes to "
                                  "127.0.0.1:3765; this test follows it there";
  ASSERT_GE(cfg.ProbeTargets, 2) << "deploy/prometheus.yml has no documentation-address targets "
                                    "left to point at the lab";

  TempDir dir;
  ASSERT_TRUE(dir.ok()) << "cannot create a temporary directory";
  const fs::path config = dir.path() / "prometheus.yml";
  std::ofstream(config) << cfg.Text;
  if (const auto promtool = metrics::testing::FindPromtool()) {
    const auto [status, out] =
        metrics::testing::RunPromtool(*promtool, "check config " + config.string(), "");
    ASSERT_EQ(status, 0) << out << "\n" << cfg.Text;
  }

  const int promPort = freeLoopbackPort();
  ASSERT_NE(promPort, 0);
  const fs::path log = dir.path() / "prometheus.log";
  ChildProcess prom({*prometheus, "--config.file=" + config.string(),
                     "--storage.tsdb.path=" + (dir.path() / "data").string(),
                     fmt::format("--web.listen-address=127.0.0.1:{}", promPort)},
                    log);
  ASSERT_TRUE(prom.Started()) << "cannot start " << *prometheus;

  // Ready within 20 s.
  bool ready = false;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       !ready && prom.Running() && std::chrono::steady_clock::now() < until;) {
    httplib::Client c("127.0.0.1", promPort);
    c.set_connection_timeout(1s);
    c.set_read_timeout(2s);
    httplib::Result res = c.Get("/-/ready");
    ready = res && res->status == 200;
    if (!ready) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(ready) << "prometheus did not become ready; its log:\n" << tail(log);

  // Two scrapes of every destination within 30 s.
  const std::string window = "[5m]";
  bool scraped = false;
  std::vector<Sample> counts;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !scraped && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    counts = query(promPort, "count_over_time(up" + window + ")").value_or(counts);
    scraped = counts.size() >= static_cast<size_t>(cfg.ProbeTargets) + 1;
    for (const Sample& s : counts) scraped = scraped && s.Value >= 2;
  }
  ASSERT_TRUE(prom.Running()) << "prometheus ended; its log:\n" << tail(log);
  ASSERT_TRUE(scraped) << "not every target was scraped twice within 30 s (" << counts.size()
                       << " targets seen); prometheus's log:\n"
                       << tail(log);

  auto series = [&](const std::string& promql) {
    std::optional<std::vector<Sample>> r = query(promPort, promql);
    EXPECT_TRUE(r.has_value()) << "query failed: " << promql;
    return r.value_or(std::vector<Sample>{});
  };
  using Key = std::pair<std::string, std::string>;  // job, instance
  auto keyOf = [](const Sample& s) { return Key{s.Label("job"), s.Label("instance")}; };

  // Every scrape of every target succeeded, the server's own /metrics among them.
  const std::vector<Sample> up = series("min_over_time(up" + window + ")");
  EXPECT_EQ(up.size(), static_cast<size_t>(cfg.ProbeTargets) + 1);
  bool serverJob = false;
  for (const Sample& s : up) {
    EXPECT_EQ(s.Value, 1) << "a scrape failed: " << s.Label("job") << " " << s.Label("instance");
    serverJob = serverJob || s.Label("instance") == serverAddr;
  }
  EXPECT_TRUE(serverJob) << "no job scraped the server's /metrics";
  for (const Sample& s : series("max_over_time(scrape_duration_seconds" + window + ")")) {
    fmt::print("{} {}: longest scrape {:.2f} s\n", s.Label("job"), s.Label("instance"), s.Value);
  }

  // The probes: one series per target entry, the instance label the destination itself.
  std::map<Key, int> hopOf;
  for (const Sample& s : series("min_over_time(trelvik_probe_success" + window + ")")) {
    SCOPED_TRACE(s.Label("job") + " " + s.Label("instance"));
    EXPECT_EQ(s.Value, 1) << "a probe failed";
    EXPECT_FALSE(s.Label("vantage_point").empty()) << "the job's static labels were lost";
    const std::string instance = s.Label("instance");
    EXPECT_TRUE(cfg.Targets.contains(instance)) << "the instance is not a target of the config";
    const std::string address = instance.substr(0, instance.find(':'));
    if (auto it = cfg.HopOf.find(address); it != cfg.HopOf.end()) hopOf[keyOf(s)] = it->second;
  }
  ASSERT_EQ(hopOf.size(), static_cast<size_t>(cfg.ProbeTargets));

  auto each = [&](const std::string& promql, auto&& check) {
    std::set<Key> seen;
    for (const Sample& s : series(promql)) {
      if (!hopOf.contains(keyOf(s))) continue;
      SCOPED_TRACE(promql + " " + s.Label("job") + " " + s.Label("instance"));
      seen.insert(keyOf(s));
      check(s, hopOf.at(keyOf(s)));
    }
    EXPECT_EQ(seen.size(), hopOf.size()) << promql << ": not every probe has it";
  };
  each("min_over_time(trelvik_destination_hops" + window + ")",
       [](const Sample& s, int hop) { EXPECT_EQ(s.Value, hop); });
  each("max_over_time(trelvik_destination_hops" + window + ")",
       [](const Sample& s, int hop) { EXPECT_EQ(s.Value, hop); });
  each("max_over_time(trelvik_e2e_loss_ratio" + window + ")",
       [](const Sample& s, int) { EXPECT_EQ(s.Value, 0); });
  each("min_over_time(trelvik_e2e_packets_received" + window + ")",
       [](const Sample& s, int) { EXPECT_GE(s.Value, 1); });
  each("min_over_time(trelvik_probe_shortened" + window + ")",
       [](const Sample& s, int) { EXPECT_EQ(s.Value, 1) << "the scrape timeout was not heard"; });

  // Every hop up to the destination, at its address, in every scrape.
  std::map<Key, std::map<int, std::pair<double, double>>> rtts;  // ttl -> lowest, highest
  for (const char* fn : {"min_over_time", "max_over_time"}) {
    for (const Sample& s : series(fmt::format("{}(trelvik_hop_rtt_seconds{})", fn, window))) {
      if (!hopOf.contains(keyOf(s))) continue;
      const int ttl = std::atoi(s.Label("ttl").c_str());
      SCOPED_TRACE(fmt::format("{} {} ttl {}", s.Label("job"), s.Label("instance"), ttl));
      ASSERT_GE(ttl, 1);
      ASSERT_LE(ttl, hopOf.at(keyOf(s))) << "a TTL beyond the destination answered";
      EXPECT_EQ(s.Label("address"), labHops_[ttl - 1]);
      auto& [low, high] = rtts[keyOf(s)][ttl];
      (fn[1] == 'i' ? low : high) = s.Value;
    }
  }
  for (const auto& [key, hop] : hopOf) {
    SCOPED_TRACE(key.first + " " + key.second);
    ASSERT_EQ(rtts[key].size(), static_cast<size_t>(hop)) << "TTLs without an answer";
    std::string line = fmt::format("{} {}:", key.first, key.second);
    for (const auto& [ttl, range] : rtts[key]) {
      const double floor = 2.0 * ttl * std::chrono::duration<double>(delay_).count();
      EXPECT_GE(range.first, floor * 0.95) << "ttl " << ttl << ": faster than the path";
      EXPECT_LT(range.second, 0.1) << "ttl " << ttl;
      line += fmt::format(" {}:{:.1f}-{:.1f}ms", ttl, range.first * 1e3, range.second * 1e3);
    }
    fmt::print("{}\n", line);
  }

  // The server's own metrics, through Prometheus, counted the probe scrapes.
  const std::vector<Sample> answered =
      series(R"(sum(trelvik_http_requests_total{path="/probe",code="200"}))");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_GE(answered[0].Value, cfg.ProbeTargets);
}

// Prometheus's default scrape timeout, 10 s, and probes with nothing but a target and a
// protocol, all three at once as Prometheus scrapes its targets: each answer arrives inside the
// 10 s, successful and complete.
TEST_F(PrometheusLab, TenSecondScrapeOfADefaultProbeAnswersInside10s) {
  const std::string target = labVar("TRV_LAB_TARGET4");
  const std::vector<std::string> protocols = {"udp", "icmp", "tcp"};
  struct answer {
    int status = -1;
    std::string body;
    std::chrono::duration<double> took{};
  };
  std::vector<answer> answers(protocols.size());
  {
    std::vector<std::jthread> scrapes;
    for (size_t i = 0; i < protocols.size(); ++i) {
      scrapes.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        httplib::Result res = get("/probe?target=" + target + "&protocol=" + protocols[i],
                                  {{"X-Prometheus-Scrape-Timeout-Seconds", "10"}});
        answers[i].took = std::chrono::steady_clock::now() - start;
        if (res) answers[i] = {res->status, res->body, answers[i].took};
      });
    }
  }
  for (size_t i = 0; i < protocols.size(); ++i) {
    SCOPED_TRACE(protocols[i]);
    fmt::print("{}: answered in {:.2f} s\n", protocols[i], answers[i].took.count());
    ASSERT_EQ(answers[i].status, 200) << answers[i].body;
    EXPECT_LT(answers[i].took, 10s);
    const metrics::testing::Exposition e = metrics::testing::ParseExposition(answers[i].body);
    EXPECT_EQ(e.Value("trelvik_probe_success"), 1) << answers[i].body;
    EXPECT_EQ(e.Value("trelvik_destination_hops"), hops_) << answers[i].body;
    EXPECT_EQ(e.Value("trelvik_e2e_loss_ratio"), 0) << answers[i].body;
    EXPECT_LT(e.Value("trelvik_probe_duration_seconds").value_or(99), 10) << answers[i].body;
  }
}

// The server's live answers, a finished probe, a failed one and /metrics after both, pass
// promtool's check (syntax and the naming lints).
TEST_F(PrometheusLab, LiveAnswersPassPromtool) {
  const auto promtool = metrics::testing::FindPromtool();
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const std::string target = labVar("TRV_LAB_TARGET4");
  struct Case {
    std::string name;
    std::string path;
    std::optional<double> success;  // trelvik_probe_success, for /probe
  };
  const std::vector<Case> cases = {
      {"finished probe",
       "/probe?target=" + target +
           "&protocol=icmp&traceroute-queries=2&e2e-queries=3&max-ttl=8&timeout=1000",
       1},
      // The lab's resolver refuses every name it does not serve, at once; each run and each
      // end-to-end probe resolves the name, so one of each keeps the failure quick.
      {"failed probe",
       "/probe?target=absent." + labVar("TRV_LAB_DOMAIN") +
           "&protocol=udp&traceroute-queries=1&e2e-queries=1",
       0},
      // The discovery's graph as per-link series beside the runs'.
      {"multipath probe",
       "/probe?target=" + target +
           "&protocol=udp&traceroute-queries=1&e2e-queries=1&max-ttl=8&timeout=1000"
           "&multipath=true",
       1},
      {"metrics", "/metrics", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result res = get(c.path);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const metrics::testing::Exposition e = metrics::testing::ParseExposition(res->body);
    EXPECT_TRUE(e.errors.empty()) << res->body;
    if (c.success) {
      EXPECT_EQ(e.Value("trelvik_probe_success"), c.success) << res->body;
    } else {
      EXPECT_EQ(e.Value(R"(trelvik_http_requests_total{code="200",path="/probe"})"), 3)
          << res->body;
    }
    if (c.path.find("multipath=true") != std::string::npos) {
      // The lab's path is one line: every hop a link, the target reached.
      EXPECT_EQ(e.Value("trelvik_multipath_reached"), 1) << res->body;
      EXPECT_NE(res->body.find("trelvik_multipath_link_probes{"), std::string::npos) << res->body;
    }
    const auto [status, out] = metrics::testing::RunPromtool(*promtool, "check metrics", res->body);
    EXPECT_EQ(status, 0) << out << "\n" << res->body;
  }
}

}  // namespace
}  // namespace trelvik::server
