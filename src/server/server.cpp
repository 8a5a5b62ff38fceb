#include "server/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/fd.h"
#include "base/json.h"
#include "log/log.h"

namespace trelvik::server {
namespace {

// Set while a connection is served on the accepting thread instead of its own: why it
// could not get one. The pre-routing handler answers such a connection 503.
thread_local const std::string* tlOverloaded = nullptr;

// "2026-12-14T17:20:00Z" for the current time.
std::string utcTimestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

struct hostPort {
  std::string host;
  int port = 0;
};

// "host:port", "[v6]:port" or ":port", the way listen addresses are written.
Result<hostPort> splitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(errors::New(fmt::format("address {}: missing port in address", addr)));
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      return Fail(errors::New(fmt::format("address {}: missing ']' in address", addr)));
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(errors::New(fmt::format("address {}: too many colons in address", addr)));
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return Fail(errors::New(fmt::format("address {}: invalid port", addr)));
  }
  return hostPort{std::string(host), p};
}

// "address:port" of a socket address, the address as httplib writes it (an IPv4 client
// of a dual-stack listener shows as "::ffff:a.b.c.d").
std::string endpointText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, ntohs(a.sin6_port));
  }
  return "";
}

// The descriptor of this process's TCP connection between `local` and `remote`
// ("address:port"), or -1. httplib does not hand its handlers the connection's socket.
int findConnection(const std::string& local, const std::string& remote) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = -1;
    std::string_view name = e->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size() || fd == dirfd(dir)) continue;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{}, self{};
    socklen_t peerLen = sizeof(peer), selfLen = sizeof(self);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) continue;
    if (endpointText(peer) == remote && endpointText(self) == local) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// While a request runs, watches its connection and ends the request's context when the
// client hangs up. Lives inside the handler, so the connection (and its descriptor)
// outlives it; its end wakes the watcher at once, so the answer is not held back.
// Without the descriptor, a wake-up descriptor or a thread it watches nothing.
class hangupWatch {
 public:
  hangupWatch(const httplib::Request& r, CancelFunc cancel, const ThreadStarter& start) {
    int fd = findConnection(fmt::format("{}:{}", r.local_addr, r.local_port),
                            fmt::format("{}:{}", r.remote_addr, r.remote_port));
    if (fd < 0) return;
    wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.Valid()) return;
    Result<std::jthread> t = start([this, fd, cancel] {
      pollfd p[2] = {{.fd = fd, .events = POLLRDHUP, .revents = 0},
                     {.fd = wake_.Get(), .events = POLLIN, .revents = 0}};
      for (;;) {
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[1].revents != 0) return;  // the request is done
        if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          log::Debugf("client hung up; ending its request");
          cancel();
          return;
        }
      }
    });
    if (t) thread_ = std::move(*t);
  }
  hangupWatch(const hangupWatch&) = delete;
  hangupWatch& operator=(const hangupWatch&) = delete;
  ~hangupWatch() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of an overflow, which one write never reaches.
    [[maybe_unused]] ssize_t n = write(wake_.Get(), &one, sizeof one);
    thread_.join();
  }

 private:
  UniqueFd wake_;
  std::jthread thread_;
};

}  // namespace

void httpError(httplib::Response& w, std::string_view message, int status) {
  w.status = status;
  w.set_header("X-Content-Type-Options", "nosniff");
  w.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// httplib hands every accepted connection to the queue. Each gets a thread of its own, so
// slow traceroutes never wait for one another; past the connection limit, or when no
// thread can be started, the connection is served right here on the accepting thread,
// where the pre-routing handler answers it 503 and closes it.
class Server::connectionQueue final : public httplib::TaskQueue {
 public:
  explicit connectionQueue(Server& s) : server_(s), threads_(s.startThread_) {}

  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    const int limit = server_.options_.MaxConnections;
    if (server_.active_.fetch_add(1) >= limit) {
      server_.active_.fetch_sub(1);
      serveHere(*task, fmt::format("Server busy: {} connections are being served, the limit is {}",
                                   limit, limit));
      return;
    }
    Result<void> started = threads_.Go([this, task] {
      (*task)();
      server_.active_.fetch_sub(1);
    });
    if (!started) {
      server_.active_.fetch_sub(1);
      log::Warnf("cannot serve a connection on its own thread: {}", started.error());
      serveHere(*task, fmt::format("Server busy: {}", started.error()));
    }
  }

  // Called when the accept loop ends: waits for every connection thread.
  void shutdown() override { threads_.Wait(); }

 private:
  static void serveHere(const std::function<void()>& task, const std::string& reason) {
    tlOverloaded = &reason;
    task();
    tlOverloaded = nullptr;
  }

  Server& server_;
  WaitGroup threads_;
};

Server::Server(RunFunc run, Options options, ThreadStarter startThread)
    : run_(std::move(run)),
      options_(options),
      startThread_(std::move(startThread)),
      startTime(std::chrono::steady_clock::now()),
      serving_(WithCancel(Background())) {
  registerRoutes();
}

Server::~Server() { Stop(); }

void Server::registerRoutes() {
  const httplib::Server::Handler traceroute =
      [this](const httplib::Request& r, httplib::Response& w) { TracerouteHandler(r, w); };
  const httplib::Server::Handler health = [this](const httplib::Request& r, httplib::Response& w) {
    HealthHandler(r, w);
  };
  // HEAD reaches the GET handlers; the other methods are registered so that the handlers
  // can answer 405 rather than the library's 400.
  for (const auto& [path, handler] : {std::pair{"/traceroute", traceroute}, {"/health", health}}) {
    http_.Get(path, handler);
    http_.Post(path, handler);
    http_.Put(path, handler);
    http_.Patch(path, handler);
    http_.Delete(path, handler);
    http_.Options(path, handler);
  }
  http_.set_pre_routing_handler(
      [this](const httplib::Request& r, httplib::Response& w) { return answerIfOverloaded(r, w); });
  // Every path without a route: the plain-text 404 of Go's multiplexer.
  http_.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& w) {
        if (w.status != 404 || !w.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        httpError(w, "404 page not found", 404);
        return httplib::Server::HandlerResponse::Handled;
      }));
  // The library's default also sets SO_REUSEPORT, which would let a second server bind
  // the same port and silently share its connections. Address reuse only; an IPv6
  // wildcard socket accepts IPv4 too.
  http_.set_socket_options([](int sock) {
    int yes = 1;
    int no = 0;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    int domain = 0;
    socklen_t len = sizeof(domain);
    if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
      setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
  });
  // Requests carry everything in the query string; a body is never needed.
  http_.set_payload_max_length(64 * 1024);
  http_.new_task_queue = [this] { return new connectionQueue(*this); };
}

httplib::Server::HandlerResponse Server::answerIfOverloaded(const httplib::Request&,
                                                            httplib::Response& w) {
  if (tlOverloaded == nullptr) return httplib::Server::HandlerResponse::Unhandled;
  httpError(w, *tlOverloaded, 503);
  w.set_header("Connection", "close");  // never keep the accepting thread on this connection
  w.set_header("Retry-After", "1");
  return httplib::Server::HandlerResponse::Handled;
}

Result<int> Server::Bind(std::string_view addr) {
  Result<hostPort> hp = splitHostPort(addr);
  if (!hp) return Fail(errors::Wrapf(hp.error(), "listen tcp: {}", hp.error()));
  // Every interface: the IPv6 wildcard also accepts IPv4; without IPv6, IPv4 alone.
  std::vector<std::string> hosts = {hp->host};
  if (hp->host.empty()) hosts = {"::", "0.0.0.0"};
  int lastErrno = 0;
  for (const std::string& host : hosts) {
    errno = 0;
    int port = hp->port == 0 ? http_.bind_to_any_port(host)
                             : (http_.bind_to_port(host, hp->port) ? hp->port : -1);
    if (port >= 0) return port;
    lastErrno = errno;
  }
  if (lastErrno != 0) {
    Error cause = errors::FromErrno(lastErrno);
    return Fail(errors::Wrapf(cause, "listen tcp {}: bind: {}", addr, cause));
  }
  return Fail(errors::New(fmt::format("listen tcp {}: cannot bind", addr)));
}

Result<void> Server::Serve() {
  serveEntered_.store(true);
  if (stopped_.load()) {
    serveEntered_.store(false);
    return Fail(errors::New("http: Server closed"));
  }
  bool ok = http_.listen_after_bind();
  serveEntered_.store(false);
  if (stopped_.load()) return Fail(errors::New("http: Server closed"));
  if (!ok) return Fail(errors::New("http: accepting connections failed"));
  return Fail(errors::New("http: server ended"));
}

Result<void> Server::Start(std::string_view addr) {
  log::Debugf("Starting HTTP server on {}", addr);
  Result<int> bound = Bind(addr);
  if (!bound) return Fail(bound.error());
  return Serve();
}

void Server::Stop() {
  stopped_.store(true);
  serving_.cancel();
  // Serve may have passed its check of stopped_ without having started its accept loop
  // yet; stop() only reaches a running loop, so give it a moment to come up.
  for (int i = 0; i < 2000 && serveEntered_.load() && !http_.is_running(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  http_.stop();
}

void Server::TracerouteHandler(const httplib::Request& r, httplib::Response& w) {
  if (r.method != "GET") return httpError(w, "Method not allowed", 405);
  Result<traceroute::TracerouteParams> params = parseTracerouteParams(r.target);
  if (!params) return httpError(w, fmt::format("Invalid parameters: {}", params.error()), 400);
  if (Result<void> ok = checkLimits(*params, options_.RequestLimits); !ok) {
    return httpError(w, fmt::format("Invalid parameters: {}", ok.error()), 400);
  }
  log::Debugf("traceroute request from {}: {}", r.remote_addr, *params);
  auto [ctx, cancel] = WithCancel(serving_.ctx);
  CancelGuard guard(cancel);
  hangupWatch watch(r, cancel, startThread_);
  Result<result::Results> results = run_(ctx, *params);
  if (!results) return httpError(w, fmt::format("Traceroute failed: {}", results.error()), 500);
  Result<std::string> json = result::ToJSON(*results, /*indent=*/false);
  if (!json) return httpError(w, fmt::format("Failed to encode response: {}", json.error()), 500);
  w.status = 200;
  w.set_content(*json + "\n", "application/json");
}

void Server::HealthHandler(const httplib::Request& r, httplib::Response& w) {
  if (r.method != "GET" && r.method != "HEAD") return httpError(w, "Method not allowed", 405);
  HealthResponse h{.Status = "healthy",
                   .Timestamp = utcTimestamp(),
                   .Uptime = FormatDuration(std::chrono::steady_clock::now() - startTime)};
  if (r.method == "HEAD") {
    w.status = 200;
    w.set_content("", "application/json");
    return;
  }
  JsonWriter jw(/*indent=*/false);
  jw.BeginObject();
  jw.Key("status");
  jw.String(h.Status);
  jw.Key("timestamp");
  jw.String(h.Timestamp);
  jw.Key("uptime");
  jw.String(h.Uptime);
  jw.EndObject();
  Result<std::string> json = jw.Finish();
  if (!json) return httpError(w, fmt::format("Failed to encode response: {}", json.error()), 500);
  w.status = 200;
  w.set_content(*json + "\n", "application/json");
}

std::unique_ptr<Server> NewServer(Options options) {
  std::shared_ptr<traceroute::Traceroute> tr = traceroute::NewTraceroute();
  return std::make_unique<Server>(
      [tr](const ContextPtr& ctx, const traceroute::TracerouteParams& params) {
        return tr->RunTraceroute(ctx, params);
      },
      options);
}

}  // namespace trelvik::server
