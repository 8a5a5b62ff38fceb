/*
 * Counts HTTP requests, their durations and traceroute failures in a prometheus registry, and
 * renders them as text together with figures held elsewhere. StartRequest hands out a guard that
 * holds the in-flight gauge up, and its Finish passes the request on to ObserveRequest, which
 * picks the series by label. Probe, raw socket and process figures are not stored in the registry:
 * Expose reads them anew on each call and adds them to the families it collected. Paths pass
 * through pathLabel before they become labels, which keeps the number of series bounded.
 */
#include "metrics/server_metrics.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/context.h"
#include "common/probe_tally.h"
#include "packets/rawconn.h"

namespace trelvik::metrics {
namespace {

constexpr std::string_view kOther = "other";

// Builds a family with one unlabelled sample. The type decides which field takes the value,
// because the serializer reads the field that matches the family's type; anything but Counter goes
// to the gauge field, so a histogram cannot be built this way.
prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{
      .name = std::move(name), .help = std::move(help), .type = type, .metric = {m}};
}

std::vector<prometheus::MetricFamily> processFamilies(const ProcSources& proc) {
  auto stats = ReadProcessStats(proc);
  // A failed read yields no families at all, so Expose still answers with the rest instead of
  // failing.
  if (!stats) return {};
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out{
      single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             MetricType::Counter, stats->CPUSeconds),
      single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
             stats->ResidentBytes),
      single("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
             stats->VirtualBytes),
      single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
             stats->OpenFds),
  };
  // MaxFds is empty when the limit is "unlimited"; the family is then absent, not shown as 0 or
  // some huge number.
  if (stats->MaxFds) {
    out.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, *stats->MaxFds));
  }
  out.push_back(single("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                       stats->StartTimeSeconds));
  return out;
}

// trelvik_probes_sent_total and trelvik_probe_answers_total from the probe engine's tally.
std::vector<prometheus::MetricFamily> probeFamilies() {
  prometheus::MetricFamily sent{.name = "trelvik_probes_sent_total",
                                .help = "Probe packets sent, by protocol.",
                                .type = prometheus::MetricType::Counter,
                                .metric = {}};
  prometheus::MetricFamily answers{.name = "trelvik_probe_answers_total",
                                   .help = "Probe packets answered, by protocol.",
                                   .type = prometheus::MetricType::Counter,
                                   .metric = {}};
  for (auto protocol :
       {common::ProbeProtocol::kUDP, common::ProbeProtocol::kTCP, common::ProbeProtocol::kICMP}) {
    // One read supplies both numbers, so the sent and answered samples of a protocol come from the
    // same tally.
    const common::ProbeTally tally = common::ProbeCounts(protocol);
    const prometheus::ClientMetric::Label label{
        .name = "protocol", .value = std::string(common::ProbeProtocolName(protocol))};
    prometheus::ClientMetric m;
    m.label = {label};
    m.counter.value = static_cast<double>(tally.Sent);
    // push_back copies m, so the same object can carry the answered count next; its label stays
    // and just the value is replaced.
    sent.metric.push_back(m);
    m.counter.value = static_cast<double>(tally.Answered);
    answers.metric.push_back(m);
  }
  return {std::move(sent), std::move(answers)};
}

// What the process's shared raw receive sockets did with the frames they received.
std::vector<prometheus::MetricFamily> receiveFamilies() {
  // All three counters are taken from this one result, not from separate calls.
  const packets::SharedReceiveStats s = packets::SharedReceiveCounts();
  using prometheus::MetricType;
  return {
      single("trelvik_raw_frames_total", "Frames read off the process's shared raw sockets.",
             MetricType::Counter, static_cast<double>(s.Frames)),
      single("trelvik_raw_frames_unclaimed_total",
             "Frames that could answer no run in flight, dropped.", MetricType::Counter,
             static_cast<double>(s.Unclaimed)),
      single("trelvik_raw_frames_overflow_total",
             "Frames dropped because their run's queue was full.", MetricType::Counter,
             static_cast<double>(s.Overflow)),
  };
}

// Searches the error's own message first, then its causes recursively, so a text is found at any
// depth of a wrapped or joined error. The match is a case-sensitive substring: "cannot start" is
// found in "cannot start traceroute run: ...".
bool contains(const Error& err, std::string_view text) {
  if (err.Message().find(text) != std::string::npos) return true;
  return std::ranges::any_of(err.Causes(), [&](const Error& c) { return contains(c, text); });
}

}  // namespace

std::string_view FailureKindName(FailureKind kind) {
  // The switch has no default, which lets compilers warn when an enumerator is added without a
  // name. A new kind must also be added to the list in the ServerMetrics constructor, or its
  // series is missing until the first failure.
  switch (kind) {
    case FailureKind::kInvalidRequest:
      return "invalid_request";
    case FailureKind::kResolve:
      return "resolve";
    case FailureKind::kDeadline:
      return "deadline";
    case FailureKind::kCanceled:
      return "canceled";
    case FailureKind::kResources:
      return "resources";
    case FailureKind::kProbe:
      return "probe";
  }
  // Reached just for a value outside the enumerators, which is named like the catch-all kind.
  return "probe";
}

// The first match wins, so the order is part of the result: an error that joins "invalid target:
// ..." with a deadline counts as kDeadline, not kResolve. The later checks rest on message texts,
// so rewording those messages elsewhere moves failures to kProbe without any compile error.
FailureKind ClassifyFailure(const Error& err) {
  if (errors::Is(err, ErrDeadlineExceeded())) return FailureKind::kDeadline;
  if (errors::Is(err, ErrCanceled())) return FailureKind::kCanceled;
  if (contains(err, "unknown Protocol") || contains(err, "unexpected TCPMethod")) {
    return FailureKind::kInvalidRequest;
  }
  if (contains(err, "invalid target")) return FailureKind::kResolve;
  if (contains(err, "cannot start") || contains(err, "failed to create raw socket")) {
    return FailureKind::kResources;
  }
  return FailureKind::kProbe;
}

// Bounds are in seconds and must stay in ascending order, as the histogram requires. The static is
// built once, on first use, and shared by all callers.
const prometheus::Histogram::BucketBoundaries& RequestDurationBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets{
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60, 120};
  return kBuckets;
}

std::vector<std::string> ServerMetrics::DefaultPaths() {
  return {"/traceroute", "/probe", "/metrics", "/health"};
}

// registry_ is declared before the family references in the class, so it exists by the time
// Register is called on it. The registry owns the families, and the references stay valid as long
// as it lives. Add({}) creates the one unlabelled gauge, which therefore shows 0 before any
// request.
ServerMetrics::ServerMetrics(std::vector<std::string> paths, ProcSources proc)
    : paths_(std::move(paths)),
      proc_(std::move(proc)),
      registry_(std::make_shared<prometheus::Registry>()),
      requests_(prometheus::BuildCounter()
                    .Name("trelvik_http_requests_total")
                    .Help("HTTP requests answered, by path and status code.")
                    .Register(*registry_)),
      inFlight_(prometheus::BuildGauge()
                    .Name("trelvik_http_requests_in_flight")
                    .Help("HTTP requests being served.")
                    .Register(*registry_)
                    .Add({})),
      durations_(prometheus::BuildHistogram()
                     .Name("trelvik_http_request_duration_seconds")
                     .Help("Time taken to answer HTTP requests, by path.")
                     .Register(*registry_)),
      failures_(prometheus::BuildCounter()
                    .Name("trelvik_traceroute_failures_total")
                    .Help("Traceroute requests that failed, by kind.")
                    .Register(*registry_)) {
  // Every kind is there from the start at 0, so that rate() sees the first one.
  for (auto kind : {FailureKind::kInvalidRequest, FailureKind::kResolve, FailureKind::kDeadline,
                    FailureKind::kCanceled, FailureKind::kResources, FailureKind::kProbe}) {
    // Add finds a series by its label set, so CountTracerouteFailure must build the same label to
    // reach these series.
    failures_.Add({{"kind", std::string(FailureKindName(kind))}});
  }
}

std::string ServerMetrics::pathLabel(std::string_view path) const {
  // The match is exact: "/probe" keeps its name, while "/probe/" or "/probe?x=1" becomes "other".
  const auto known = std::ranges::find(paths_, path);
  return std::string(known != paths_.end() ? std::string_view(*known) : kOther);
}

ServerMetrics::Request::Request(ServerMetrics* owner, std::string path)
    : owner_(owner), path_(std::move(path)), start_(std::chrono::steady_clock::now()) {
  owner_->inFlight_.Increment();
}

// Takes over the in-flight count by clearing the source's open_. Without the exchange both
// destructors would decrement the gauge for one request.
ServerMetrics::Request::Request(Request&& other) noexcept
    : owner_(other.owner_),
      path_(std::move(other.path_)),
      start_(other.start_),
      open_(std::exchange(other.open_, false)) {}

ServerMetrics::Request::~Request() {
  if (open_) owner_->inFlight_.Decrement();
}

void ServerMetrics::Request::Finish(int code) {
  if (!open_) return;
  // Cleared before anything else, so that neither a second Finish nor the destructor decrements
  // the gauge again.
  open_ = false;
  owner_->inFlight_.Decrement();
  owner_->ObserveRequest(path_, code, std::chrono::steady_clock::now() - start_);
}

ServerMetrics::Request ServerMetrics::StartRequest(std::string_view path) {
  // The guard stores the label, not the raw path. ObserveRequest maps it once more, with the same
  // result: a known path maps to itself and "other" to "other".
  return Request(this, pathLabel(path));
}

void ServerMetrics::ObserveRequest(std::string_view path, int code, Duration elapsed) {
  const std::string label = pathLabel(path);
  // Add returns the existing counter when the label set is already known, so repeated requests add
  // to one series.
  requests_.Add({{"path", label}, {"code", std::to_string(code)}}).Increment();
  // Negative durations are recorded as 0, since callers may pass an elapsed time of their own and
  // a negative one would lower the histogram's sum.
  durations_.Add({{"path", label}}, RequestDurationBuckets())
      .Observe(std::max(0.0, std::chrono::duration<double>(elapsed).count()));
}

void ServerMetrics::CountTracerouteFailure(FailureKind kind) {
  failures_.Add({{"kind", std::string(FailureKindName(kind))}}).Increment();
}

std::string ServerMetrics::Expose() const {
  // Collect returns a copy of the current values, so inserting families below leaves the registry
  // unchanged.
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  // The probe families go where they were always shown: before the failures.
  const auto failures = std::ranges::find(families, "trelvik_traceroute_failures_total",
                                          &prometheus::MetricFamily::name);
  // The inserter moves its position along after each insertion, so the two families keep their
  // order even if the vector reallocates. The failures iterator itself must not be used after
  // this. Had the name not been found, it would be the end, and the families would simply be
  // appended.
  std::ranges::move(probeFamilies(), std::inserter(families, failures));
  std::ranges::move(receiveFamilies(), std::back_inserter(families));
  std::ranges::move(processFamilies(proc_), std::back_inserter(families));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace trelvik::metrics
