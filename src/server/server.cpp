#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/fd.h"
#include "base/json.h"
#include "log/log.h"
#include "metrics/probe_exposition.h"
#include "metrics/scrape_plan.h"
#include "traceroute/runner.h"

namespace trelvik::server {
namespace {

// Bounds on a request's line and headers. Past them the request is answered 414 (request
// line) or 431 (header lines) and its connection closed, before any more of it is read.
constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxHeaderLine = 8192;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxHeaderLines = 100;
// Requests served on one kept-alive connection before it is closed.
constexpr int kMaxRequestsPerConnection = 100;
// Time for an answer to be taken by a client that does not read.
constexpr auto kWriteTimeout = 5s;
// Connections answered 503 wait this long for their client to close before they are
// closed (closing with the request unread would reset the connection and could lose the
// answer); at most this many wait at once, the oldest are closed first.
constexpr auto kRejectLinger = 2s;
constexpr size_t kMaxRejected = 1024;
// End-to-end probes of a /probe request that does not ask for a number.
constexpr int kProbeE2eQueries = 10;

// The connection whose request the current thread is serving: the route handler learns
// its socket (to watch for a hang-up) and marks it for closing.
struct connection {
  int fd = -1;
  bool closeAfter = false;  // the request's body was not read: no further request on it
};
thread_local connection* tlConnection = nullptr;

// Set on the accepting thread around a connection that is not served there: the
// library's connection task then only hands its socket over in tlHandedOver.
thread_local bool tlHandOver = false;
thread_local int tlHandedOver = -1;

int millisLeft(std::chrono::steady_clock::time_point until) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

// Waits up to `timeoutMs` for `events` on `fd`; true when they came. False at once when
// `stop` (an eventfd that stays readable once the server stops; -1: none) is readable.
bool waitFor(int fd, short events, int timeoutMs, int stop) {
  pollfd p[2] = {{.fd = fd, .events = events, .revents = 0},
                 {.fd = stop, .events = POLLIN, .revents = 0}};
  for (;;) {
    int n = poll(p, stop < 0 ? 1 : 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && p[1].revents == 0 && p[0].revents != 0;
  }
}

// "address" and port of a socket address, the address as the library writes it (an
// IPv4 client of a dual-stack listener shows as "::ffff:a.b.c.d").
void endpoint(const sockaddr_storage& ss, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof(host), serv,
                  sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// A complete plain-text answer that closes the connection, for the answers written
// without the library: a request over a limit and a connection past the limit.
std::string plainAnswer(int status, std::string_view message, std::string_view extraHeaders = {}) {
  std::string body = std::string(message) + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: {}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n{}X-Content-Type-Options: nosniff\r\n\r\n{}",
      status, reasonPhrase(status), body.size(), extraHeaders, body);
}

// Writes all of `data` within kWriteTimeout; false when the client does not take it or
// the server stops (`stop`, as for waitFor) while it waits.
bool sendAll(int fd, std::string_view data, int stop) {
  const auto until = std::chrono::steady_clock::now() + kWriteTimeout;
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && millisLeft(until) > 0 &&
        waitFor(fd, POLLOUT, millisLeft(until), stop)) {
      continue;
    }
    return false;
  }
  return true;
}

// The library's view of one connection. Reads are buffered; while a request's line and
// headers are read they must arrive before a deadline and stay within the size bounds,
// else reading fails and LimitStatus says which bound broke. Writes collect until Flush,
// so an answer leaves in one piece.
class connStream final : public httplib::Stream {
 public:
  // `stop` ends every wait of the stream when it becomes readable (see waitFor).
  connStream(int fd, int stop) : fd_(fd), stop_(stop) {}

  // A request begins: its line and headers must be read by `deadline`.
  void BeginHead(std::chrono::steady_clock::time_point deadline) {
    inHead_ = true;
    deadline_ = deadline;
    line_ = 0;
    lineLength_ = 0;
    headBytes_ = 0;
  }
  // The request's headers are read.
  void EndHead() { inHead_ = false; }
  // 414 or 431 when the request broke a bound, else 0.
  int LimitStatus() const { return limit_; }
  bool Buffered() const { return pos_ < len_; }

  // Sends what was written since the last flush; false when the client does not take it.
  bool Flush() {
    bool ok = limit_ != 0 || sendAll(fd_, out_, stop_);
    out_.clear();
    return ok;
  }

  bool is_readable() const override {
    return pos_ < len_ || waitFor(fd_, POLLIN, static_cast<int>(kWriteTimeout / 1ms), stop_);
  }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (limit_ != 0 || size == 0) return -1;
    if (pos_ == len_ && !fill()) return eof_ ? 0 : -1;
    size_t n = std::min(size, len_ - pos_);
    if (inHead_) {
      for (size_t i = 0; i < n; ++i) {
        if (!count(buf_[pos_ + i])) return -1;
      }
    }
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // An answer the library writes for a request over a bound is replaced by the
    // bound's own answer.
    if (limit_ == 0) out_.append(ptr, size);
    if (out_.size() >= 64 * 1024 && !Flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) endpoint(ss, len, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) endpoint(ss, len, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool fill() {
    for (;;) {
      int waitMs = inHead_ ? millisLeft(deadline_) : static_cast<int>(kWriteTimeout / 1ms);
      if (waitMs == 0 || !waitFor(fd_, POLLIN, waitMs, stop_)) return false;
      ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = n == 0;
        return false;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
  }

  // Accounts for one byte of a request's line and headers; false once a bound breaks.
  bool count(char c) {
    ++headBytes_;
    if (c == '\n') {
      ++line_;
      lineLength_ = 0;
    } else {
      ++lineLength_;
    }
    if (line_ == 0 && lineLength_ > kMaxRequestLine) {
      limit_ = 414;
    } else if (line_ > 0 && (lineLength_ > kMaxHeaderLine || line_ > kMaxHeaderLines + 1 ||
                             headBytes_ > kMaxRequestLine + kMaxHeaderBytes)) {
      limit_ = 431;
    }
    return limit_ == 0;
  }

  const int fd_;
  const int stop_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  std::string out_;
  bool inHead_ = false;
  std::chrono::steady_clock::time_point deadline_;
  size_t line_ = 0;
  size_t lineLength_ = 0;
  size_t headBytes_ = 0;
  int limit_ = 0;
};

// An HTTP method: one or more token characters.
bool isToken(std::string_view s) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// Compares a presented credential with the configured one in time that depends only on
// the configured one's length.
bool sameToken(std::string_view presented, std::string_view expected) {
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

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

// While a request runs, watches its connection and ends the request's context when the
// client hangs up. Lives inside the handler, so the connection (and its descriptor)
// outlives it; its end wakes the watcher at once, so the answer is not held back.
// Without the descriptor, a wake-up descriptor or a thread it watches nothing.
class hangupWatch {
 public:
  hangupWatch(int fd, CancelFunc cancel, const ThreadStarter& start) {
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

// The library's server with this server's connection handling: the accepted socket is
// served by Server::serveConnection, or handed over when the accepting thread asks.
class Server::httpServer final : public httplib::Server {
 public:
  explicit httpServer(trelvik::server::Server& owner) : owner_(owner) {}

  bool ProcessRequest(httplib::Stream& strm, bool closeConnection, bool& connectionClosed,
                      const std::function<void(httplib::Request&)>& setup) {
    return process_request(strm, closeConnection, connectionClosed, setup);
  }
  // Widens the listen queue of the bound socket: the library's is 5.
  void SetBacklog(int backlog) {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, backlog);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (tlHandOver) {
      tlHandedOver = sock;
      return true;
    }
    UniqueFd owned(sock);
    owner_.serveConnection(owned.Get());
    return true;
  }

  trelvik::server::Server& owner_;
};

// Answers connections past the limit on a thread of its own: writes the 503 without
// waiting for the client, shuts the sending side, and drops whatever the client still
// sends until it closes or kRejectLinger passes. Without its thread it answers on the
// caller's thread, without waiting.
class Server::rejecter {
 public:
  rejecter() {
    wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.Valid()) return;
    Result<std::jthread> t = StartThread([this] { loop(); });
    if (t) thread_ = std::move(*t);
  }
  rejecter(const rejecter&) = delete;
  rejecter& operator=(const rejecter&) = delete;
  ~rejecter() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    poke();
    thread_.join();
  }

  // Takes `fd` over and answers it `answer`.
  void Add(UniqueFd fd, std::string answer) {
    if (!thread_.joinable()) {
      (void)send(fd.Get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      shutdown(fd.Get(), SHUT_WR);
      return;
    }
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(pending{.fd = std::move(fd),
                                  .answer = std::move(answer),
                                  .until = std::chrono::steady_clock::now() + kRejectLinger});
    }
    poke();
  }

 private:
  struct pending {
    UniqueFd fd;
    std::string answer;  // what is still to be sent
    std::chrono::steady_clock::time_point until;
    bool done = false;
  };

  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_.Get(), &one, sizeof one);
  }

  // Sends what the socket takes now; once all is sent, shuts the sending side.
  static void push(pending& p) {
    while (!p.answer.empty()) {
      ssize_t n = send(p.fd.Get(), p.answer.data(), p.answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        p.done = true;
        return;
      }
      p.answer.erase(0, static_cast<size_t>(n));
    }
    shutdown(p.fd.Get(), SHUT_WR);
  }

  // Drops what the client sent; done at its end.
  static void drain(pending& p) {
    char scratch[4096];
    for (int i = 0; i < 16; ++i) {
      ssize_t n = recv(p.fd.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        p.done = true;
        return;
      }
    }
  }

  void loop() {
    std::vector<pending> waiting;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (pending& p : incoming_) {
          push(p);
          waiting.push_back(std::move(p));
        }
        incoming_.clear();
      }
      // The oldest wait longest; past the bound they go first.
      if (waiting.size() > kMaxRejected) {
        waiting.erase(waiting.begin(),
                      waiting.begin() + static_cast<ptrdiff_t>(waiting.size() - kMaxRejected));
      }
      fds.assign(1, pollfd{.fd = wake_.Get(), .events = POLLIN, .revents = 0});
      auto next = std::chrono::steady_clock::now() + kRejectLinger;
      for (const pending& p : waiting) {
        auto events = static_cast<short>(POLLIN | (p.answer.empty() ? 0 : POLLOUT));
        fds.push_back(pollfd{.fd = p.fd.Get(), .events = events, .revents = 0});
        next = std::min(next, p.until);
      }
      int n = poll(fds.data(), fds.size(), millisLeft(next) + 1);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t r = read(wake_.Get(), &count, sizeof count);
      }
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < waiting.size(); ++i) {
        pending& p = waiting[i];
        short revents = n > 0 ? fds[i + 1].revents : 0;
        if ((revents & POLLOUT) != 0) push(p);
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) drain(p);
        if (now >= p.until) p.done = true;
      }
      std::erase_if(waiting, [](const pending& p) { return p.done; });
    }
  }

  UniqueFd wake_;
  std::mutex mu_;
  bool stop_ = false;              // guarded by mu_
  std::vector<pending> incoming_;  // guarded by mu_
  std::jthread thread_;
};

// httplib hands every accepted connection to the queue. Each gets a thread of its own, so
// slow traceroutes never wait for one another; past the connection limit, or when no
// thread can be started, the socket is handed to the rejecter, which answers it 503. The
// accepting thread itself never reads from or waits on a client, nor on another thread:
// connection threads are detached (joining finished ones on the way, as a wait group does,
// waits for each of them to be scheduled once more, which on a busy machine held new
// connections up for hundreds of milliseconds) and only counted.
class Server::connectionQueue final : public httplib::TaskQueue {
 public:
  explicit connectionQueue(Server& s) : server_(s), threads_(std::make_shared<threadCount>()) {}

  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    if (server_.active_.load() >= server_.options_.MaxConnections) {
      reject(*task, server_.busyMessage());
      return;
    }
    // Waiting connections cost a thread each, not a serving slot; they are bounded apart.
    const int openLimit = server_.options_.MaxConnections + server_.options_.MaxWaitingConnections;
    const int open = server_.open_.fetch_add(1);
    if (open >= openLimit) {
      server_.open_.fetch_sub(1);
      reject(*task,
             fmt::format("Server busy: {} connections are open, the limit is {}", open, openLimit));
      return;
    }
    {
      std::lock_guard lock(threads_->mu);
      ++threads_->running;
    }
    // The thread's last step is the count: after it, it touches nothing but the shared
    // count (which it keeps alive) and its own stack.
    Result<std::jthread> started = server_.startThread_([this, task, count = threads_]() mutable {
      (*task)();
      task.reset();
      server_.open_.fetch_sub(1);
      std::lock_guard lock(count->mu);
      if (--count->running == 0) count->idle.notify_all();
    });
    if (started) {
      started->detach();
      return;
    }
    {
      std::lock_guard lock(threads_->mu);
      --threads_->running;
    }
    server_.open_.fetch_sub(1);
    Error err = errors::Wrap("cannot start task", started.error());
    log::Warnf("cannot serve a connection on its own thread: {}", err);
    reject(*task, fmt::format("Server busy: {}", err));
  }

  // Called when the accept loop ends: waits until every connection thread has served its
  // connection.
  void shutdown() override {
    std::unique_lock lock(threads_->mu);
    threads_->idle.wait(lock, [&] { return threads_->running == 0; });
  }

 private:
  // Takes the task's socket over (the task only hands it over) and has it answered 503.
  void reject(const std::function<void()>& task, const std::string& reason) {
    tlHandOver = true;
    tlHandedOver = -1;
    task();
    tlHandOver = false;
    if (tlHandedOver < 0) return;
    UniqueFd fd(std::exchange(tlHandedOver, -1));
    std::string answer = plainAnswer(503, reason, "Retry-After: 1\r\n");
    if (server_.rejecter_) {
      server_.rejecter_->Add(std::move(fd), std::move(answer));
    } else {
      (void)send(fd.Get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  // Connection threads still serving; shared with them so that a thread that has just
  // counted itself out may still hold it while the server goes away.
  struct threadCount {
    std::mutex mu;
    std::condition_variable idle;  // signalled when running reaches 0
    int running = 0;               // guarded by mu
  };

  Server& server_;
  const std::shared_ptr<threadCount> threads_;
};

Server::Server(RunFunc run, Options options, ThreadStarter startThread)
    : run_(std::move(run)),
      options_(std::move(options)),
      startThread_(std::move(startThread)),
      startTime(std::chrono::steady_clock::now()),
      serving_(WithCancel(Background())),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      http_(std::make_unique<httpServer>(*this)) {
  registerRoutes();
}

Server::~Server() { Stop(); }

void Server::registerRoutes() {
  // Every request that parses is answered here, before the library would read a body
  // or route by method.
  http_->set_pre_routing_handler([this](const httplib::Request& r, httplib::Response& w) {
    route(r, w);
    return httplib::Server::HandlerResponse::Handled;
  });
  // What the library answers itself: a request line it cannot parse (a method it does
  // not know, an unknown HTTP version) or broken headers. Its headers are unread, so the
  // connection ends after the answer.
  http_->set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& r,
                                                                       httplib::Response& w) {
    if (!w.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (tlConnection != nullptr) tlConnection->closeAfter = true;
    auto& req = const_cast<httplib::Request&>(r);  // the library's own, not const
    req.headers.erase("Connection");
    req.set_header("Connection", "close");
    // A method the library does not know, in an otherwise good request line, is
    // answered by path like any other method.
    if (w.status == 400 && req.path.empty() && isToken(req.method) &&
        (req.version == "HTTP/1.1" || req.version == "HTTP/1.0") && req.target.starts_with('/')) {
      req.path = req.target.substr(0, req.target.find('?'));
      route(req, w);
      return httplib::Server::HandlerResponse::Handled;
    }
    httpError(w, fmt::format("{} {}", w.status, reasonPhrase(w.status)), w.status);
    return httplib::Server::HandlerResponse::Handled;
  }));
  // The library's default also sets SO_REUSEPORT, which would let a second server bind
  // the same port and silently share its connections. Address reuse only; an IPv6
  // wildcard socket accepts IPv4 too.
  http_->set_socket_options([](int sock) {
    int yes = 1;
    int no = 0;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    int domain = 0;
    socklen_t len = sizeof(domain);
    if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
      setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
  });
  // Requests carry everything in the query string; a body is never read.
  http_->set_payload_max_length(64 * 1024);
  http_->new_task_queue = [this] { return new connectionQueue(*this); };
}

bool Server::authorized(const httplib::Request& r) const {
  if (options_.AuthToken.empty()) return true;
  const std::string value = r.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (value.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), value.begin(),
                  [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
    return false;
  }
  return sameToken(std::string_view(value).substr(kScheme.size()), options_.AuthToken);
}

void Server::route(const httplib::Request& r, httplib::Response& w) {
  metrics::ServerMetrics::Request counted = metrics_.StartRequest(r.path);
  // A slot is held while the answer is made, and given back before it is written: a
  // client that has its answer can count on the slot being free again.
  if (takeSlot()) {
    if (r.path == "/traceroute" || r.path == "/probe") probedSinceIdle_.store(true);
    dispatch(r, w);
    // The last request of a busy spell hands the free memory of its requests back to the
    // system: the threads of many concurrent runs leave free space in many allocator
    // arenas, which the allocator would otherwise keep for good. Only after probing, so
    // that a poll of /health on an idle server never pays for it.
    if (active_.fetch_sub(1) == 1 && probedSinceIdle_.exchange(false)) ::malloc_trim(0);
  } else {
    // The slots filled up while this connection's request arrived: answered at once, and
    // the connection ends.
    httpError(w, busyMessage(), 503);
    w.set_header("Retry-After", "1");
    if (tlConnection != nullptr) tlConnection->closeAfter = true;
    auto& req = const_cast<httplib::Request&>(r);  // the library's own, not const
    req.headers.erase("Connection");
    req.set_header("Connection", "close");
  }
  counted.Finish(w.status);
}

bool Server::takeSlot() {
  if (active_.fetch_add(1) >= options_.MaxConnections) {
    active_.fetch_sub(1);
    return false;
  }
  return true;
}

std::string Server::busyMessage() const {
  return fmt::format("Server busy: {} connections are being served, the limit is {}",
                     options_.MaxConnections, options_.MaxConnections);
}

void Server::dispatch(const httplib::Request& r, httplib::Response& w) {
  // A body is never read: the connection cannot carry another request after it.
  if ((r.has_header("Content-Length") && r.get_header_value("Content-Length") != "0") ||
      r.has_header("Transfer-Encoding")) {
    if (tlConnection != nullptr) tlConnection->closeAfter = true;
    auto& req = const_cast<httplib::Request&>(r);  // the library's own, not const
    req.headers.erase("Connection");
    req.set_header("Connection", "close");
  }
  if (r.path != "/health" && !authorized(r)) {
    log::Debugf("request for {} from {} without the access token", r.path, r.remote_addr);
    httpError(w, "Unauthorized", 401);
    w.set_header("WWW-Authenticate", "Bearer");
    return;
  }
  if (r.path == "/traceroute") return TracerouteHandler(r, w);
  if (r.path == "/health") return HealthHandler(r, w);
  if (r.path == "/probe") return ProbeHandler(r, w);
  if (r.path == "/metrics") return MetricsHandler(r, w);
  httpError(w, "404 page not found", 404);
}

void Server::serveConnection(int fd) {
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  connection conn{.fd = fd};
  tlConnection = &conn;
  const int stop = stopFd_.Get();
  connStream strm(fd, stop);
  // Waits for the next request to begin, or for the server to stop. A connection waiting
  // here (or for the rest of its request's head) holds a thread but no serving slot.
  auto arrives = [&](std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!stopped_.load()) {
      if (strm.Buffered()) return true;
      int left = millisLeft(until);
      if (left == 0) return false;
      if (waitFor(fd, POLLIN, left, stop)) return true;
    }
    return false;
  };
  const auto accepted = std::chrono::steady_clock::now();
  for (int n = 0; n < kMaxRequestsPerConnection; ++n) {
    if (!arrives(n == 0 ? options_.RequestReadTimeout : options_.KeepAliveTimeout)) break;
    strm.BeginHead((n == 0 ? accepted : std::chrono::steady_clock::now()) +
                   options_.RequestReadTimeout);
    const bool last = n + 1 == kMaxRequestsPerConnection || stopped_.load();
    bool closed = false;
    bool ok = http_->ProcessRequest(strm, last, closed, [&](httplib::Request&) { strm.EndHead(); });
    if (int status = strm.LimitStatus(); status != 0) {
      sendAll(fd, plainAnswer(status, fmt::format("{} {}", status, reasonPhrase(status))), stop);
      conn.closeAfter = true;
      break;
    }
    if (!strm.Flush() || !ok || closed || last || conn.closeAfter) break;
  }
  tlConnection = nullptr;
  if (conn.closeAfter) {
    // Part of the request is unread: closing now would reset the connection and could
    // lose the answer. The rejecter shuts the sending side and lets the client close
    // first, without holding this connection's slot.
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.Valid() && rejecter_) rejecter_->Add(std::move(copy), "");
  }
}

Result<void> CheckListenAddress(std::string_view addr) {
  Result<hostPort> hp = splitHostPort(addr);
  if (!hp) return Fail(errors::Wrapf(hp.error(), "listen tcp: {}", hp.error()));
  return {};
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
    int port = hp->port == 0 ? http_->bind_to_any_port(host)
                             : (http_->bind_to_port(host, hp->port) ? hp->port : -1);
    if (port >= 0) {
      http_->SetBacklog(SOMAXCONN);
      return port;
    }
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
  rejecter_ = std::make_unique<rejecter>();
  bool ok = http_->listen_after_bind();
  rejecter_.reset();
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
  // Wakes every connection waiting on its client: readable from now on.
  if (stopFd_.Valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stopFd_.Get(), &one, sizeof one);
  }
  serving_.cancel();
  // Serve may have passed its check of stopped_ without having started its accept loop
  // yet; stop() only reaches a running loop, so give it a moment to come up.
  for (int i = 0; i < 2000 && serveEntered_.load() && !http_->is_running(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  http_->stop();
}

void Server::TracerouteHandler(const httplib::Request& r, httplib::Response& w) {
  if (r.method != "GET") return httpError(w, "Method not allowed", 405);
  Result<traceroute::TracerouteParams> params = parseTracerouteParams(r.target);
  if (!params) return httpError(w, fmt::format("Invalid parameters: {}", params.error()), 400);
  if (Result<void> ok = checkLimits(*params, options_.RequestLimits); !ok) {
    return httpError(w, fmt::format("Invalid parameters: {}", ok.error()), 400);
  }
  // A protocol or TCP method no run can use fails every run alike: answered once, before
  // anything starts.
  if (Result<void> ok = traceroute::CheckMethods(*params); !ok) {
    return httpError(w, fmt::format("Traceroute failed: {}", ok.error()), 500);
  }
  log::Debugf("traceroute request from {}: {}", r.remote_addr, *params);
  auto [ctx, cancel] = WithCancel(serving_.ctx);
  CancelGuard guard(cancel);
  hangupWatch watch(tlConnection != nullptr ? tlConnection->fd : -1, cancel, startThread_);
  Result<result::Results> results = run_(ctx, *params);
  if (!results) {
    metrics_.CountTracerouteFailure(metrics::ClassifyFailure(results.error()));
    return httpError(w, fmt::format("Traceroute failed: {}", results.error()), 500);
  }
  Result<std::string> json = result::ToJSON(*results, /*indent=*/false);
  if (!json) return httpError(w, fmt::format("Failed to encode response: {}", json.error()), 500);
  w.status = 200;
  w.set_content(*json + "\n", "application/json");
}

void Server::ProbeHandler(const httplib::Request& r, httplib::Response& w) {
  if (r.method != "GET") return httpError(w, "Method not allowed", 405);
  const auto start = std::chrono::steady_clock::now();
  Result<traceroute::TracerouteParams> params = parseTracerouteParams(r.target);
  if (!params) return httpError(w, fmt::format("Invalid parameters: {}", params.error()), 400);
  // A scrape repeats every few seconds: a handful of end-to-end probes is enough.
  const size_t query = r.target.find('?');
  const Query q = parseQuery(query == std::string::npos ? "" : r.target.substr(query + 1));
  if (!q.contains("e2e-queries")) params->E2eQueries = kProbeE2eQueries;
  if (Result<void> ok = checkLimits(*params, options_.RequestLimits); !ok) {
    return httpError(w, fmt::format("Invalid parameters: {}", ok.error()), 400);
  }
  if (Result<void> ok = traceroute::CheckMethods(*params); !ok) {
    return httpError(w, fmt::format("Invalid parameters: {}", ok.error()), 400);
  }
  std::optional<std::string> header;
  if (r.has_header(metrics::kScrapeTimeoutHeader.data())) {
    header = r.get_header_value(metrics::kScrapeTimeoutHeader.data());
  }
  const metrics::ScrapePlan plan = metrics::PlanForScrapeHeader(*params, header);
  log::Debugf("probe request from {}: {}{}", r.remote_addr, plan.Params,
              plan.Shortened ? " (shortened to fit the scrape timeout)" : "");

  // The plan fits the request into the scrape timeout; the deadline, halfway into the
  // margin, only ends a request that overruns its plan before Prometheus gives up on it.
  std::optional<Duration> scrape;
  if (header) scrape = metrics::ParseScrapeTimeout(*header);
  auto [ctx, cancel] = scrape
                           ? WithTimeout(serving_.ctx, *scrape - metrics::ScrapeMargin(*scrape) / 2)
                           : WithCancel(serving_.ctx);
  CancelGuard guard(cancel);
  hangupWatch watch(tlConnection != nullptr ? tlConnection->fd : -1, cancel, startThread_);
  Result<result::Results> results = run_(ctx, plan.Params);
  metrics::ProbeOutcome outcome{.Success = results.has_value(),
                                .Elapsed = std::chrono::steady_clock::now() - start,
                                .Shortened = plan.Shortened};
  w.status = 200;
  if (!results) {
    metrics_.CountTracerouteFailure(metrics::ClassifyFailure(results.error()));
    log::Infof("probe of {} failed: {}", plan.Params.Hostname, results.error());
    w.set_content(metrics::ProbeFailureExposition(outcome), metrics::kExpositionContentType);
    return;
  }
  w.set_content(metrics::ProbeExposition(*results, outcome), metrics::kExpositionContentType);
}

void Server::MetricsHandler(const httplib::Request& r, httplib::Response& w) {
  if (r.method != "GET" && r.method != "HEAD") return httpError(w, "Method not allowed", 405);
  w.status = 200;
  w.set_content(r.method == "HEAD" ? std::string() : metrics_.Expose(),
                metrics::kExpositionContentType);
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
