// The HTTP front end: GET /traceroute runs one request through the shared orchestration
// and answers the results document as compact JSON; GET /probe runs the same request and
// answers it as Prometheus metrics; GET /metrics answers the server's own metrics; GET and
// HEAD /health answer a small status document; other methods on those paths get 405 and
// every other path, with any method, "404 page not found". One thread accepts every
// connection and waits for its requests; it answers what probes nothing itself and runs each
// /traceroute and /probe request on a thread of its own, so a connection costs a thread only
// while it has such a request running. A configured number of requests are served at
// once; a connection holds a slot only while one of its requests is served, not while it
// waits for one. While every slot is taken, or when no thread can be started, a connection
// is answered 503 and closed without the accepting thread waiting on it. A request's line
// and headers must arrive within a time limit and within size limits (414, 431); an
// optional bearer token guards every path but /health.
// One Server per process; its handlers run concurrently and share only the read-only
// runner and options.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/fiber.h"
#include "base/task_group.h"
#include "metrics/server_metrics.h"
#include "result/result.h"
#include "server/utils.h"
#include "traceroute/traceroute.h"

namespace trelvik::server {

// Runs one request: the shared traceroute::Traceroute in the program, a script in tests.
// Called from many request threads at once.
using RunFunc = std::function<Result<result::Results>(const ContextPtr& ctx,
                                                      const traceroute::TracerouteParams& params)>;

struct Options {
  Limits RequestLimits;
  // Requests served at the same time (a traceroute or probe on a thread of its own, others
  // on the accepting thread, briefly). A request holds
  // one of these slots from the moment its line and headers are read until its answer is
  // made (written after); waiting for a request (slow or idle clients) holds none. While
  // all are taken, a new connection is answered 503 and closed, and so is a request that
  // arrives on an open one.
  int MaxConnections = 256;
  // Connections open beyond MaxConnections: waiting for a request's line and headers, or
  // idle between two requests. They hold no slot and no thread; past this many a new
  // connection is answered 503 and closed.
  int MaxWaitingConnections = 1024;
  // Connections one client address may have open at once (served, waiting or idle); past
  // it a new connection from that address is answered 503 and closed. Well below the two
  // bounds above, so that no one client can take their room from the others (their
  // /health checks included). 0: no such cap.
  int MaxConnectionsPerClient = 32;
  // Time for a request's line and headers to arrive, counted from the first byte of the
  // request (the first request of a connection: from the accept). A client slower than
  // this is dropped.
  std::chrono::milliseconds RequestReadTimeout{5000};
  // Time a kept-alive connection may stay idle between two requests.
  std::chrono::milliseconds KeepAliveTimeout{5000};
  // What a graceful shutdown (ServeUntilSignal) gives the requests in progress.
  std::chrono::milliseconds ShutdownTimeout{15000};
  // When not empty, every request but /health must carry "Authorization: Bearer <token>"
  // with this token, else it is answered 401 and nothing runs.
  std::string AuthToken;
  // The zone of the AS lookups of requests that ask for them (empty: the public service's).
  std::string ASNZone;
  // Answer each request on a fiber (base/fiber.h) instead of a thread of its own. For a run
  // function that waits only through the library's primitives, or moves what blocks to a
  // thread itself (NewServer's does); a function that blocks its thread holds up the
  // requests that share it.
  bool RequestsOnFibers = false;
};

// Fails when `addr` is not a listen address ("host:port", "[v6]:port" or ":port", port
// 0 to 65535), with the same text Bind would fail with.
Result<void> CheckListenAddress(std::string_view addr);

// Hands the free memory of every allocator arena back to the system (malloc_trim).
void TrimFreeMemory();

// The /health answer, written as {"status":...,"timestamp":...,"uptime":...}.
struct HealthResponse {
  std::string Status;     // always "healthy"
  std::string Timestamp;  // now, RFC 3339 UTC with whole seconds: "2026-12-14T17:20:00Z"
  std::string Uptime;     // time since the server was created: "1h2m3.456789s"
};

class Server {
 public:
  // `startThread` starts the thread of each traceroute and probe request (tests make it
  // fail); `trimMemory` hands the allocator's free memory back to the system (tests count
  // its calls).
  Server(RunFunc run, Options options, ThreadStarter startThread = StartThread,
         std::function<void()> trimMemory = TrimFreeMemory);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops serving. If Serve runs on another thread, that thread must have returned first.
  ~Server();

  // Binds `addr` and serves until listening or accepting fails (or Stop); returns why.
  Result<void> Start(std::string_view addr);
  // Binds "host:port" (host empty: every interface, IPv6 and IPv4; port 0: any free
  // port) and returns the bound port. Serve then serves on it.
  Result<int> Bind(std::string_view addr);
  // Serves on the bound address until accepting fails or Stop; returns the reason
  // ("http: Server closed" after Stop). Waits for every request thread before it returns.
  Result<void> Serve();
  // Ends Serve and the contexts of the requests in progress. Safe from any thread; a
  // second call does nothing more.
  void Stop();
  // Ends Serve gracefully: stops accepting (connections already queued are answered 503),
  // closes idle connections, and lets the requests in progress and the requests whose
  // heads have arrived finish for up to `grace`, each answered with "Connection: close".
  // What is left then is answered 503 and logged; Serve then returns success. Safe from
  // any thread; only the first call counts.
  void Shutdown(std::chrono::milliseconds grace);

  // The route handlers. A /traceroute request runs under a context that ends when its
  // client hangs up or the server stops.
  void TracerouteHandler(const httplib::Request& r, httplib::Response& w);
  void HealthHandler(const httplib::Request& r, httplib::Response& w);
  // GET /probe: the /traceroute request (same parameters, limits and errors; 10
  // end-to-end probes unless asked otherwise), fitted into the scrape timeout that
  // Prometheus sends in X-Prometheus-Scrape-Timeout-Seconds (without it, Prometheus's
  // default 10 s), answered as metrics in the
  // text exposition format. A request that ran and failed is still a 200 with
  // trelvik_probe_success 0, as Prometheus probes answer; invalid parameters are a 400.
  void ProbeHandler(const httplib::Request& r, httplib::Response& w);
  // GET /metrics: the server's own metrics and the process figures.
  void MetricsHandler(const httplib::Request& r, httplib::Response& w);

  // The number of requests being served right now (the MaxConnections slots in use).
  int ActiveConnections() const { return active_.load(); }

 private:
  struct connection;
  class httpServer;
  class rejecter;
  class servingLoop;

  void registerRoutes();
  // Answers every request that parsed: the token check, then the route by path and method.
  // Runs before the library would read a request body, which is never needed.
  void route(const httplib::Request& r, httplib::Response& w);
  // route's choice of handler, before the request is counted.
  void dispatch(const httplib::Request& r, httplib::Response& w);
  // Reads and answers the request whose line and headers `c` holds, on the calling thread;
  // the answer is left in the connection's stream. `last`: the connection ends after it.
  void answer(connection& c, bool last);
  // The parent of the context of the request on this thread: ends when the server stops
  // or the request's client hangs up.
  ContextPtr requestParent() const;
  // Whether the request carries the configured token (always, without one).
  bool authorized(const httplib::Request& r) const;
  // Takes a serving slot for a request; false when all are taken.
  bool takeSlot();
  // The 503 text while every slot is taken.
  std::string busyMessage() const;

  // The connection whose request the current fiber (or thread) is answering.
  static fiber::Local<connection*> tlConnection;

  RunFunc run_;
  const Options options_;
  const ThreadStarter startThread_;
  const std::function<void()> trimMemory_;
  const std::chrono::steady_clock::time_point startTime;
  // Every request's context is a child of this one; Stop ends it.
  const CancelableContext serving_;
  std::atomic<int> active_{0};  // requests being served
  metrics::ServerMetrics metrics_;
  std::atomic<bool> stopped_{false};
  // Shutdown: asked for (once), its deadline in steady-clock nanoseconds, and whether the
  // deadline passed with requests still running (they are then answered 503).
  std::atomic<bool> draining_{false};
  std::atomic<int64_t> drainUntilNs_{0};
  std::atomic<bool> cut_{false};
  // Readable once Stop ran: ends the serving loop and every wait on a client at once.
  const UniqueFd stopFd_;
  // Readable once Shutdown ran: wakes the serving loop.
  const UniqueFd drainFd_;
  UniqueFd listener_;  // bound by Bind
  // Answers connections past the limit; exists while Serve runs, used by the accepting
  // thread only.
  std::unique_ptr<rejecter> rejecter_;
  const std::unique_ptr<httpServer> http_;
};

// Blocks SIGTERM and SIGINT on the calling thread, and so on every thread it starts from
// then on: called before any thread of the process is started, it leaves the signals to
// ServeUntilSignal alone.
void BlockShutdownSignals();

// Serves on the address `s` is bound to (Bind) until a SIGTERM or SIGINT arrives (blocked
// with BlockShutdownSignals), then shuts down gracefully within `grace` (a second signal
// stops at once) and returns success; or Serve's failure.
Result<void> ServeUntilSignal(Server& s, std::chrono::milliseconds grace);

// The program's server: one traceroute::Traceroute from NewTraceroute() (with its
// public-IP fetcher) shared by every request.
std::unique_ptr<Server> NewServer(Options options = {});

// The text of an httplib error answer, Go style: status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the message plus a newline as the body.
void httpError(httplib::Response& w, std::string_view message, int status);

}  // namespace trelvik::server
