// The server's own metrics, answered on /metrics: requests by path and status code, requests
// in flight, request durations, probes sent and answered by protocol, traceroute failures by
// kind, and the standard process metrics (read from procfs at every exposition). Every method
// is safe to call from any number of threads at once.
//
// Families:
//   trelvik_http_requests_total{path,code}            counter
//   trelvik_http_requests_in_flight                   gauge
//   trelvik_http_request_duration_seconds{path}       histogram
//   trelvik_probes_sent_total{protocol}               counter (common::ProbeCounts)
//   trelvik_probe_answers_total{protocol}             counter (common::ProbeCounts)
//   trelvik_traceroute_failures_total{kind}           counter
//   process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
//   process_open_fds, process_max_fds, process_start_time_seconds
// Label values come from fixed sets (paths given at construction, protocols, failure kinds)
// and anything else is counted as "other", so that no client can make the series unbounded.
// The probe counters are the process-wide tally of the probe engine (common/probe_tally.h),
// read at every exposition: every probe sent and answered by this process, whether or not
// its request succeeded or its TTL made it into a results document.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/errors.h"
#include "metrics/process_stats.h"

namespace trelvik::metrics {

// Why a traceroute request failed, as counted in trelvik_traceroute_failures_total.
enum class FailureKind {
  kInvalidRequest,  // "invalid_request": refused parameters (the server's 400 answers)
  kResolve,         // "resolve": the target could not be parsed or resolved
  kDeadline,        // "deadline": a deadline ended the request
  kCanceled,        // "canceled": the request was canceled (the client went away)
  kResources,       // "resources": a task or socket could not be had
  kProbe,           // "probe": a run or end-to-end probe failed otherwise
};
std::string_view FailureKindName(FailureKind kind);

// The kind of a RunTraceroute error: the context's own errors anywhere in the chain first,
// then by the texts the library's errors carry ("invalid target: ...", "unknown Protocol",
// "unexpected TCPMethod", "cannot start ...", "failed to create raw socket"); anything else
// is kProbe.
FailureKind ClassifyFailure(const Error& err);

class ServerMetrics {
 public:
  // The paths counted under their own name; any other is counted as "other".
  static std::vector<std::string> DefaultPaths();

  explicit ServerMetrics(std::vector<std::string> paths = DefaultPaths(), ProcSources proc = {});
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // One request being served: counted in flight from StartRequest until Finish or the
  // guard's end. Finish counts the request with its status code and its duration; only the
  // first Finish counts. A guard that ends unfinished only leaves the in-flight count.
  // Must not outlive the ServerMetrics.
  class Request {
   public:
    Request(Request&& other) noexcept;
    Request& operator=(Request&&) = delete;
    Request(const Request&) = delete;
    ~Request();
    void Finish(int code);

   private:
    friend class ServerMetrics;
    Request(ServerMetrics* owner, std::string path);
    ServerMetrics* owner_;
    std::string path_;
    std::chrono::steady_clock::time_point start_;
    bool open_ = true;
  };
  Request StartRequest(std::string_view path);

  // Counts a finished request without the in-flight gauge (for callers that time requests
  // themselves).
  void ObserveRequest(std::string_view path, int code, Duration elapsed);

  void CountTracerouteFailure(FailureKind kind);

  // Every family in the text exposition format, the process metrics read now. When procfs
  // cannot be read the process metrics are left out.
  std::string Expose() const;

  // The registry, for families added by others.
  prometheus::Registry& Registry() { return *registry_; }

 private:
  std::string pathLabel(std::string_view path) const;

  const std::vector<std::string> paths_;
  const ProcSources proc_;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Gauge& inFlight_;
  prometheus::Family<prometheus::Histogram>& durations_;
  prometheus::Family<prometheus::Counter>& failures_;
};

// The upper bounds of trelvik_http_request_duration_seconds: from 5 ms (health, metrics) to
// two minutes (long traceroutes).
const prometheus::Histogram::BucketBoundaries& RequestDurationBuckets();

}  // namespace trelvik::metrics
