#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/duration.h"
#include "base/fd.h"
#include "base/json.h"
#include "log/log.h"
#include "metrics/probe_exposition.h"
#include "metrics/scrape_plan.h"
#include "server/request_head.h"
#include "traceroute/runner.h"

namespace trelvik::server {
namespace {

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

// The body of a complete answer.
std::string_view bodyOf(std::string_view answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : answer.substr(end + 4);
}

// Sends what the socket takes of `data` now, without waiting, and drops that from the
// front of `data`. False when the connection failed: the rest can never be sent.
bool sendNow(int fd, std::string_view& data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Writes all of `data` within kWriteTimeout; false when the client does not take it or
// the server stops (`stop`, as for waitFor) while it waits.
bool sendAll(int fd, std::string_view data, int stop) {
  const auto until = std::chrono::steady_clock::now() + kWriteTimeout;
  for (;;) {
    if (!sendNow(fd, data)) return false;
    if (data.empty()) return true;
    const int left = millisLeft(until);
    if (left == 0 || !waitFor(fd, POLLOUT, left, stop)) return false;
  }
}

// The library's view of one connection. The serving loop reads what the client sends
// into the stream without waiting (Receive) until a request's line and headers are
// complete (HeadComplete), checking the size bounds on the way; the library then parses
// them from the buffer and never waits for a byte (a read past the buffer fails). Writes
// collect until they are sent, so an answer leaves in one piece.
class connStream final : public httplib::Stream {
 public:
  // `stop` ends a wait to send (see waitFor) when it becomes readable.
  connStream(int fd, int stop) : fd_(fd), stop_(stop) {}

  enum class received { some, none, end, failed };
  // Reads what the client has sent, without waiting: `some` when bytes arrived, `none`
  // when there were none to read, `end` at the end of the client's sending (after what it
  // sent), `failed` on a socket error.
  received Receive() {
    received r = received::none;
    // A bounded read per call keeps the loop fair between clients; the rest stays readable.
    for (int i = 0; i < 16; ++i) {
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return r;
      if (n < 0) return received::failed;
      if (n == 0) return received::end;
      in_.append(chunk, static_cast<size_t>(n));
      r = received::some;
      if (in_.size() - pos_ > kMaxRequestLine + kMaxHeaderBytes + sizeof chunk) return r;
    }
    return r;
  }

  // Whether the next request's line and headers are all in the buffer, as the library
  // reads them (see HeadReader); once a bound breaks, LimitStatus says which.
  bool HeadComplete() { return head_.Scan(in_); }
  // 414 or 431 when the request broke a bound, else 0.
  int LimitStatus() const { return head_.LimitStatus(); }
  // The complete head of the next request.
  std::string_view Head() const { return std::string_view(in_).substr(0, head_.End()); }
  // Bytes received and not yet read by the library.
  bool Buffered() const { return pos_ < in_.size(); }
  // The path of the request whose head is complete, as its request line carries it (not
  // decoded): the target up to its query.
  std::string_view RawPath() const {
    std::string_view line(in_.data() + pos_, in_.size() - pos_);
    line = line.substr(0, line.find('\n'));
    size_t start = line.find(' ');
    if (start == std::string_view::npos) return {};
    line.remove_prefix(start + 1);
    return line.substr(0, std::min(line.find(' '), line.find('?')));
  }
  // The method of the request whose head is complete, as its request line carries it.
  std::string_view RawMethod() const {
    std::string_view line(in_.data() + pos_, in_.size() - pos_);
    line = line.substr(0, line.find('\n'));
    return line.substr(0, line.find(' '));
  }
  // The library has read a request: the next one is counted afresh from here.
  void NextRequest() {
    in_.erase(0, pos_);
    pos_ = 0;
    head_.Reset();
  }

  // Sends the written answer, waiting up to kWriteTimeout for the client to take it;
  // false when it does not. On a fiber, what the socket does not take at once is waited for
  // on a thread of its own, so that the fiber's thread goes on with the other requests.
  bool Flush() {
    std::string_view data = out_;
    bool ok = sendNow(fd_, data);
    if (ok && !data.empty()) {
      if (!fiber::RunOnThread([&] { ok = sendAll(fd_, data, stop_); }))
        ok = sendAll(fd_, data, stop_);
    }
    out_.clear();
    return ok;
  }
  // Sends what the socket takes of the written answer without waiting; returns the rest.
  std::string SendNow() {
    std::string_view data = out_;
    (void)sendNow(fd_, data);  // a failure shows when the rest is sent later
    std::string rest(data);
    out_.clear();
    return rest;
  }

  bool is_readable() const override { return Buffered(); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0 || !Buffered()) return -1;
    size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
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
  const int fd_;
  const int stop_;
  std::string in_;  // received; [pos_, end) not yet read by the library
  size_t pos_ = 0;
  std::string out_;  // written, not yet sent
  HeadReader head_;  // the next request's head, from the start of in_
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

// `s` as one log field: bytes outside printable ASCII (a decoded %0A, say) as \xHH, so
// that a client cannot write lines of its own into the log.
std::string logField(std::string_view s) {
  if (s.empty()) return "-";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > ' ' && c < 127 && c != '\\') {
      out += ch;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// The access log line of one request: client, method, path (never its query, which may
// carry what a client would not have logged, and never a header), status, time from its
// head's arrival to its answer, and the answer's body bytes.
void accessLog(std::string_view client, std::string_view method, std::string_view path, int status,
               std::chrono::steady_clock::time_point began, size_t bytes) {
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  log::Infof("{} {} {} {} {:.3f}ms {}B", logField(client), logField(method), logField(path), status,
             static_cast<double>(took.count()) / 1000.0, bytes);
}

// The client address of an accepted connection as the per-client cap counts it: the
// address bytes, an IPv4 client of a dual-stack listener as its IPv4 address.
std::string clientKey(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof(a));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    const char* bytes = reinterpret_cast<const char*>(&a);
    if (IN6_IS_ADDR_V4MAPPED(&a)) return std::string(bytes + 12, 4);
    return std::string(bytes, sizeof(a));
  }
  return {};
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

}  // namespace

// One client connection. The serving loop owns every connection and waits for its
// requests; while a request runs on a worker thread, the worker has the connection and the
// loop only ends the request's context when the client hangs up.
struct Server::connection {
  connection(UniqueFd socket, int stop) : fd(std::move(socket)), strm(fd.Get(), stop) {}
  UniqueFd fd;
  connStream strm;
  int served = 0;      // requests answered on it
  std::string client;  // its address, as clientKey gives it
  std::string peer;    // its address as text, for the access log
  // When the current request's head was complete: its access log line counts from here.
  std::chrono::steady_clock::time_point headAt;
  // While it waits for a request: dropped at this time.
  std::chrono::steady_clock::time_point deadline;
  bool onWorker = false;  // the loop's: handed to a worker (started or about to be)
  bool last = false;      // its request is the last it carries
  // Why no worker could be started for its request (set off the loop, read after it
  // came back).
  std::optional<Error> notStarted;
  bool watched = false;  // the loop's: in its epoll set
  bool idle = false;     // kept alive, no byte of its next request has come
  bool ended = false;    // the client has sent its last byte
  // Set while a request is answered.
  bool closeAfter = false;  // part of the request is unread: no further request on it
  bool keep = false;        // answered, and the connection may carry another request
  // The context of a request answered on a worker: ends when the client hangs up.
  CancelableContext request;
};

fiber::Local<Server::connection*> Server::tlConnection;

void httpError(httplib::Response& w, std::string_view message, int status) {
  w.status = status;
  w.set_header("X-Content-Type-Options", "nosniff");
  w.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// The library's server, used to bind the listening socket and to read and answer one
// request at a time of a connection this server accepts and reads itself.
class Server::httpServer final : public httplib::Server {
 public:
  bool ProcessRequest(httplib::Stream& strm, bool closeConnection, bool& connectionClosed) {
    return process_request(strm, closeConnection, connectionClosed, nullptr);
  }
  // Takes the bound listening socket over (none when nothing is bound), with a listen
  // queue wider than the library's 5.
  UniqueFd TakeListener() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::listen(fd, SOMAXCONN);
    return UniqueFd(fd == INVALID_SOCKET ? -1 : fd);
  }
};

// Ends connections that must not be closed at once (answered 503 past a limit, or with a
// request left unread): writes the answer without waiting for the client, shuts the
// sending side, and on a thread of its own drops whatever the client still sends until it
// closes or kRejectLinger passes. Without its thread it sends what the socket takes at
// once and closes.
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
    SignalEventFd(wake_.Get());
    thread_.join();
  }

  // Takes `fd` over and answers it `answer`.
  void Add(UniqueFd fd, std::string answer) {
    pending p{.fd = std::move(fd),
              .answer = std::move(answer),
              .until = std::chrono::steady_clock::now() + kRejectLinger};
    // What the socket takes leaves now, on the caller's thread; the thread sends the rest
    // and waits for the client's end. Without the thread the connection closes here.
    push(p);
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(p));
    }
    SignalEventFd(wake_.Get());
  }

 private:
  struct pending {
    UniqueFd fd;
    std::string answer;  // what is still to be sent
    std::chrono::steady_clock::time_point until;
    bool done = false;
  };

  // Sends what the socket takes now; once all is sent, shuts the sending side.
  static void push(pending& p) {
    std::string_view rest = p.answer;
    const bool ok = sendNow(p.fd.Get(), rest);
    p.answer.erase(0, p.answer.size() - rest.size());
    if (!ok) {
      p.done = true;
    } else if (p.answer.empty()) {
      shutdown(p.fd.Get(), SHUT_WR);
    }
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
        for (pending& p : incoming_) waiting.push_back(std::move(p));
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
        DrainEventFd(wake_.Get());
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

// Accepts connections, reads every request's line and headers, and answers the requests
// that probe nothing (/health, /metrics, errors) itself, at once. A /traceroute or /probe
// request is answered on a worker thread of its own (started by the starter thread), so
// slow traceroutes never wait for one another and the loop never waits for them;
// meanwhile the loop watches its client and ends the request's context when the client
// hangs up. A connection waiting for a
// request (idle, or sending slowly) costs no thread. Past the connection limits, or when
// no worker can be started, a connection is answered 503 through the rejecter. Runs on
// the thread that calls Serve.
class Server::servingLoop {
 public:
  servingLoop(trelvik::server::Server& s, int listener)
      : server_(s), listener_(listener), workers_(std::make_shared<workerCount>()) {}
  servingLoop(const servingLoop&) = delete;
  servingLoop& operator=(const servingLoop&) = delete;

  // Serves until the server stops (true) or accepting fails (false); then closes every
  // connection, waiting for the requests on workers to end.
  bool Run() {
    epoll_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    bool ok = listener_ >= 0 && epoll_.Valid() && wake_.Valid() &&
              fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK) == 0 &&
              watchFd(listener_, EPOLL_CTL_ADD) && watchFd(wake_.Get(), EPOLL_CTL_ADD) &&
              watchFd(server_.stopFd_.Get(), EPOLL_CTL_ADD) &&
              watchFd(server_.drainFd_.Get(), EPOLL_CTL_ADD);
    // The loop answers health checks and takes new connections while requests probe: it
    // goes ahead of them when the machine is busy. A raise needs the privilege the server
    // mostly has (root, or CAP_SYS_NICE); without it the loop runs at the server's own
    // priority. Threads inherit their creator's, so each worker drops back to it.
    // The fibers' threads start first, at the server's own priority, as workers run.
    if (server_.options_.RequestsOnFibers) {
      if (Result<void> pool = fiber::StartPool(); !pool) {
        log::Warnf("cannot start the request threads: {}", pool.error());
      }
    }
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    raised_ = errno == 0 && own - kPriorityRaise >= -20 &&
              setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), own - kPriorityRaise) == 0;
    ownPriority_ = own;
    // Threads are started by a thread of their own: starting one maps its stack, which on a
    // busy machine waits for the other threads' memory work, and the loop must not.
    // Without it the loop starts them itself, as it starts fibers.
    Result<std::jthread> t = server_.options_.RequestsOnFibers
                                 ? Fail(errors::New("requests run on fibers"))
                                 : StartThread([this] { startThreads(); });
    if (t) {
      starter_ = std::move(*t);
    }
    std::array<epoll_event, 128> events{};
    while (ok && !server_.stopped_.load() && !(draining_ && conns_.empty())) {
      int n = epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), tend());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        log::Warnf("waiting for connections failed: {}", errors::FromErrno(errno));
        ok = false;
        break;
      }
      for (int i = 0; i < n && ok; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == listener_) {
          ok = acceptAll();
        } else if (fd == wake_.Get()) {
          takeBack();
        } else if (fd == server_.drainFd_.Get()) {
          beginDrain();
        } else if (auto it = conns_.find(fd); it != conns_.end()) {
          onEvent(*it->second);
        }
      }
    }
    finish();
    if (raised_) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), ownPriority_);
    return ok;
  }

 private:
  // Workers still answering; shared with them so that one that has just counted itself
  // out may still hold it while the loop goes away.
  struct workerCount {
    std::mutex mu;
    std::condition_variable idle;  // signalled when running reaches 0
    int running = 0;               // guarded by mu
  };

  bool watchFd(int fd, int op, uint32_t events = EPOLLIN) {
    epoll_event ev{.events = events, .data = {.fd = fd}};
    return epoll_ctl(epoll_.Get(), op, fd, &ev) == 0;
  }
  // Watches `c` for `events` (and for errors and hang-ups, always).
  bool watch(connection& c, uint32_t events) {
    if (!watchFd(c.fd.Get(), c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, events)) return false;
    c.watched = true;
    return true;
  }
  void unwatch(connection& c) {
    if (c.watched) epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, c.fd.Get(), nullptr);
    c.watched = false;
  }

  // Accepts what is waiting, a bounded number at a time. False when accepting cannot go on.
  bool acceptAll() {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage peer{};
      socklen_t peerLen = sizeof(peer);
      int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        admit(UniqueFd(fd), peer, peerLen);
        continue;
      }
      switch (errno) {
        case EAGAIN:
          return true;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EFAULT:
          log::Warnf("accepting connections failed: {}", errors::FromErrno(errno));
          return false;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: the waiting connection would wake the loop again
          // at once; accepting rests a moment instead.
          log::Warnf("cannot accept a connection: {}", errors::FromErrno(errno));
          epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listener_, nullptr);
          acceptAgainAt_ = std::chrono::steady_clock::now() + kAcceptRest;
          return true;
        default:  // EINTR, or a network error of the connection being accepted
          continue;
      }
    }
    return true;
  }

  // A new connection: waits for its request, or is answered 503 past a limit.
  void admit(UniqueFd fd, const sockaddr_storage& peer, socklen_t peerLen) {
    const Options& o = server_.options_;
    std::string client = clientKey(peer);
    if (server_.draining_.load()) {
      server_.rejecter_->Add(std::move(fd),
                             plainAnswer(503, "Server shutting down", "Retry-After: 1\r\n"));
      return;
    }
    const size_t openLimit =
        static_cast<size_t>(o.MaxConnections) + static_cast<size_t>(o.MaxWaitingConnections);
    // Looked up, not inserted: an address is counted only once a connection of it is open.
    const auto known = perClient_.find(client);
    const int fromClient = known == perClient_.end() ? 0 : known->second;
    std::string busy;
    if (server_.active_.load() >= o.MaxConnections) {
      busy = server_.busyMessage();
    } else if (conns_.size() >= openLimit) {
      busy = fmt::format("Server busy: {} connections are open, the limit is {}", conns_.size(),
                         openLimit);
    } else if (o.MaxConnectionsPerClient > 0 && fromClient >= o.MaxConnectionsPerClient) {
      busy = fmt::format("Server busy: {} connections are open from this address, the limit is {}",
                         fromClient, o.MaxConnectionsPerClient);
    }
    if (!busy.empty()) {
      server_.rejecter_->Add(std::move(fd), plainAnswer(503, busy, "Retry-After: 1\r\n"));
      return;
    }
    int yes = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    const int key = fd.Get();
    auto c = std::make_unique<connection>(std::move(fd), server_.stopFd_.Get());
    c->deadline = std::chrono::steady_clock::now() + o.RequestReadTimeout;
    if (!watch(*c, EPOLLIN | EPOLLRDHUP)) return;  // closed: cannot be waited for
    int port = 0;
    endpoint(peer, peerLen, c->peer, port);
    c->client = std::move(client);
    ++perClient_[c->client];
    connection& added = *conns_.emplace(key, std::move(c)).first->second;
    // On a busy machine the request is often here by the time its connection is accepted:
    // read now rather than after another turn of the loop.
    onEvent(added);
  }

  void onEvent(connection& c) {
    if (c.onWorker) {
      // Only hang-ups are watched while a worker answers; the descriptor's number may
      // have been reused within one batch of events, so the hang-up is checked again.
      pollfd p{.fd = c.fd.Get(), .events = POLLRDHUP, .revents = 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        log::Debugf("client hung up; ending its request");
        c.request.cancel();
        unwatch(c);
      }
      return;
    }
    switch (c.strm.Receive()) {
      case connStream::received::some:
        if (c.idle) {
          // A kept-alive connection's next request has begun.
          c.idle = false;
          c.deadline = std::chrono::steady_clock::now() + server_.options_.RequestReadTimeout;
        }
        break;
      case connStream::received::end:
        c.ended = true;
        break;
      case connStream::received::failed:
        return drop(c, "");
      case connStream::received::none:
        break;
    }
    serve(c);
  }

  // Answers the requests whose heads are complete, until one goes to a worker or the
  // connection waits or ends.
  void serve(connection& c) {
    for (;;) {
      if (!c.strm.HeadComplete()) {
        if (int status = c.strm.LimitStatus(); status != 0) {
          std::string answer =
              plainAnswer(status, fmt::format("{} {}", status, reasonPhrase(status)));
          accessLog(c.peer, c.strm.RawMethod(), status == 414 ? "" : c.strm.RawPath(), status,
                    std::chrono::steady_clock::now(), bodyOf(answer).size());
          return drop(c, std::move(answer));
        }
        if (c.ended) drop(c, "");
        return;
      }
      c.headAt = std::chrono::steady_clock::now();
      // A head that could be framed more than one way (two lengths, a folded line, a
      // stray control character) is answered 400 and nothing after it is read: what
      // follows could otherwise be taken as a request it is not.
      if (std::string_view fault = HeadFault(c.strm.Head()); !fault.empty()) {
        log::Debugf("bad request head: {}", fault);
        std::string answer = plainAnswer(400, "400 Bad Request");
        accessLog(c.peer, c.strm.RawMethod(), c.strm.RawPath(), 400, c.headAt,
                  bodyOf(answer).size());
        c.closeAfter = true;
        return drop(c, std::move(answer));
      }
      const bool last = c.served + 1 >= kMaxRequestsPerConnection || server_.stopped_.load() ||
                        server_.draining_.load();
      if (probes(c.strm.RawPath())) return toWorker(c, last);
      server_.answer(c, last);
      std::string unsent = c.strm.SendNow();
      // An answer the socket does not take at once is finished by the rejecter, which
      // closes the connection after it: the loop never waits for a client.
      if (!c.keep || !unsent.empty()) return drop(c, std::move(unsent));
      next(c);
    }
  }

  // Whether a request for `rawPath` may probe: it is then answered on a worker. A path
  // with an escape is decoded before it is routed, so it goes to a worker too.
  static bool probes(std::string_view rawPath) {
    return rawPath == "/traceroute" || rawPath == "/probe" ||
           rawPath.find('%') != std::string_view::npos;
  }

  // The connection carries another request.
  void next(connection& c) {
    ++c.served;
    c.closeAfter = false;
    c.strm.NextRequest();
    c.idle = !c.strm.Buffered();
    c.deadline = std::chrono::steady_clock::now() +
                 (c.idle ? server_.options_.KeepAliveTimeout : server_.options_.RequestReadTimeout);
  }

  // Hands the request whose head `c` holds to a worker thread; from now on only a hang-up
  // is watched.
  void toWorker(connection& c, bool last) {
    c.onWorker = true;
    c.last = last;
    c.request = WithCancel(server_.serving_.ctx);
    if (!watch(c, EPOLLRDHUP)) unwatch(c);  // then hang-ups are not seen; it is still answered
    ++onWorkers_;
    trimAt_.reset();
    // A fiber costs no thread to start: the loop starts it itself.
    if (!starter_.joinable() || server_.options_.RequestsOnFibers) {
      startWorker(&c);
      return;
    }
    {
      std::lock_guard lock(mu_);
      toStart_.push_back(&c);
    }
    toStartReady_.notify_one();
  }

  // The starter thread: starts a worker for each request handed over, oldest first, until
  // the loop ends.
  void startThreads() {
    for (;;) {
      connection* c = nullptr;
      {
        std::unique_lock lock(mu_);
        toStartReady_.wait(lock, [&] { return stopStarting_ || !toStart_.empty(); });
        if (stopStarting_) return;
        c = toStart_.front();
        toStart_.pop_front();
      }
      startWorker(c);
    }
  }

  // Starts the worker of `c`'s request. When no thread can be started, `c` goes back to
  // the loop with the reason, to be answered 503.
  void startWorker(connection* c) {
    {
      std::lock_guard lock(workers_->mu);
      ++workers_->running;
    }
    // The worker's last step is the count: after it, it touches nothing but the shared
    // count (which it keeps alive) and its own stack.
    auto work = [this, conn = c, count = workers_] {
      server_.answer(*conn, conn->last);
      const bool sent = conn->strm.Flush();
      conn->keep = conn->keep && sent;
      giveBack(conn);
      std::lock_guard lock(count->mu);
      if (--count->running == 0) count->idle.notify_all();
    };
    Result<void> started;
    if (server_.options_.RequestsOnFibers) {
      // The pool's threads are shared by every request: none takes the loop's priority.
      started = fiber::Spawn(std::move(work));
    } else {
      Result<std::jthread> thread = server_.startThread_(
          [work = std::move(work),
           priority = raised_ ? std::optional<int>(ownPriority_) : std::nullopt] {
            if (priority) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), *priority);
            work();
          });
      if (thread) {
        thread->detach();
      } else {
        started = Fail(thread.error());
      }
    }
    if (started) return;
    {
      std::lock_guard lock(workers_->mu);
      --workers_->running;
    }
    c->notStarted = errors::Wrap("cannot start task", started.error());
    giveBack(c);
  }

  // From a worker: its request is answered.
  void giveBack(connection* c) {
    {
      std::lock_guard lock(mu_);
      returned_.push_back(c);
    }
    SignalEventFd(wake_.Get());
  }

  // Takes the connections whose requests workers have answered back.
  void takeBack() {
    DrainEventFd(wake_.Get());
    std::vector<connection*> back;
    {
      std::lock_guard lock(mu_);
      back.swap(returned_);
    }
    for (connection* c : back) {
      c->onWorker = false;
      c->request.cancel();
      workerDone();
      if (c->notStarted) {
        const Error err = *std::exchange(c->notStarted, std::nullopt);
        log::Warnf("cannot answer a request on a thread of its own: {}", err);
        drop(*c, plainAnswer(503, fmt::format("Server busy: {}", err), "Retry-After: 1\r\n"));
        continue;
      }
      if (!c->keep || server_.stopped_.load() || draining_) {
        drop(*c, "");
        continue;
      }
      next(*c);
      if (!watch(*c, EPOLLIN | EPOLLRDHUP)) {
        drop(*c, "");
        continue;
      }
      serve(*c);
    }
  }

  // Ends `c`: sends `answer` first. A connection with part of a request unread, or an
  // answer still to send, goes to the rejecter, which shuts the sending side and lets the
  // client close first (closing at once would reset the connection and could lose the
  // answer).
  void drop(connection& c, std::string answer) {
    unwatch(c);
    const int key = c.fd.Get();
    if (c.closeAfter || c.strm.Buffered() || !answer.empty()) {
      server_.rejecter_->Add(std::move(c.fd), std::move(answer));
    }
    if (auto it = perClient_.find(c.client); it != perClient_.end() && --it->second <= 0) {
      perClient_.erase(it);
    }
    conns_.erase(key);
    // The clients that waited beside a busy spell often leave after its last request and
    // its trim; their buffers' memory goes back once enough of them have ended.
    if (++closedSinceTrim_ >= kTrimAfterClosed && onWorkers_ == 0) {
      trimAt_ = std::chrono::steady_clock::now() + kTrimAfter;
    }
  }

  // A request handed to a worker is answered (or could not be started). Once none is
  // left, and the server stays quiet for kTrimAfter, the free memory of the requests goes
  // back to the system: the threads of many concurrent runs leave free space in many
  // allocator arenas, which the allocator would otherwise keep for good. Only after
  // probing or after many connections ended (see drop), so that polls of /health on an
  // idle server seldom pay for it.
  void workerDone() {
    if (--onWorkers_ == 0) trimAt_ = std::chrono::steady_clock::now() + kTrimAfter;
  }

  // Does what is due: drops the connections whose wait for a request has run out, accepts
  // again after a rest, trims the allocator. Returns how long the loop may then wait for
  // events before something else is due (-1: nothing is).
  int tend() {
    const auto now = std::chrono::steady_clock::now();
    if (trimAt_ && now >= *trimAt_) {
      trimAt_.reset();
      closedSinceTrim_ = 0;
      server_.trimMemory_();
    }
    if (acceptAgainAt_ && now >= *acceptAgainAt_ && draining_) acceptAgainAt_.reset();
    if (acceptAgainAt_ && now >= *acceptAgainAt_) {
      acceptAgainAt_.reset();
      if (!watchFd(listener_, EPOLL_CTL_ADD)) acceptAgainAt_ = now + kAcceptRest;
    }
    if (draining_ && !cut_ && now >= drainUntil_) cutRest();
    std::optional<std::chrono::steady_clock::time_point> next = acceptAgainAt_;
    if (draining_ && !cut_ && (!next || drainUntil_ < *next)) next = drainUntil_;
    if (trimAt_ && (!next || *trimAt_ < *next)) next = trimAt_;
    std::vector<connection*> late;
    for (auto& [fd, c] : conns_) {
      if (c->onWorker) continue;
      if (c->deadline <= now) {
        late.push_back(c.get());
      } else if (!next || c->deadline < *next) {
        next = c->deadline;
      }
    }
    for (connection* c : late) drop(*c, "");
    return next ? millisLeft(*next) + 1 : -1;
  }

  // Shutdown asked for: no more connections (the ones queued are answered 503), idle ones
  // closed; requests whose heads have come, or that run, go on until drainUntil_.
  void beginDrain() {
    DrainEventFd(server_.drainFd_.Get());
    if (draining_) return;
    draining_ = true;
    drainUntil_ = std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(server_.drainUntilNs_.load()));
    if (!acceptAgainAt_) epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listener_, nullptr);
    acceptAgainAt_.reset();
    for (int i = 0; i < 1024; ++i) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      server_.rejecter_->Add(UniqueFd(fd),
                             plainAnswer(503, "Server shutting down", "Retry-After: 1\r\n"));
    }
    // Connections that arrive from now on are refused rather than left in the queue.
    server_.listener_ = UniqueFd();
    std::vector<connection*> idle;
    int inFlight = 0;
    for (auto& [fd, c] : conns_) {
      if (c->onWorker) {
        ++inFlight;
      } else if (!c->strm.Buffered()) {
        idle.push_back(c.get());
      }
    }
    for (connection* c : idle) drop(*c, "");
    log::Infof(
        "shutting down: {} requests running, {} connections with a request arriving; "
        "waiting up to {} ms",
        inFlight, conns_.size() - static_cast<size_t>(inFlight),
        std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil_ -
                                                              std::chrono::steady_clock::now())
            .count());
  }

  // The shutdown's bound passed: requests still running are ended (their handlers answer
  // 503) and requests still arriving are answered 503.
  void cutRest() {
    cut_ = true;
    server_.cut_.store(true);
    std::vector<connection*> arriving;
    int running = 0;
    for (auto& [fd, c] : conns_) {
      if (c->onWorker) {
        ++running;
      } else {
        arriving.push_back(c.get());
      }
    }
    for (connection* c : arriving) {
      c->closeAfter = true;
      drop(*c, plainAnswer(503, "Server shutting down", "Retry-After: 1\r\n"));
    }
    if (running > 0 || !arriving.empty()) {
      log::Warnf(
          "shutdown: {} requests still running and {} still arriving at the bound; "
          "answered 503",
          running, arriving.size());
    }
    server_.serving_.cancel();
  }

  void finish() {
    if (starter_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stopStarting_ = true;
      }
      toStartReady_.notify_one();
      starter_.join();
    }
    for (connection* c : toStart_) {  // no thread has them
      c->onWorker = false;
      c->request.cancel();
    }
    toStart_.clear();
    std::erase_if(conns_, [](const auto& entry) { return !entry.second->onWorker; });
    {
      std::unique_lock lock(workers_->mu);
      workers_->idle.wait(lock, [&] { return workers_->running == 0; });
    }
    // Every worker has given its connection back.
    std::lock_guard lock(mu_);
    returned_.clear();
    for (auto& [fd, c] : conns_) c->request.cancel();  // a default one does nothing
    conns_.clear();
  }

  // Shutdown (beginDrain) has begun; its bound; the bound has passed (cutRest).
  bool draining_ = false;
  std::chrono::steady_clock::time_point drainUntil_;
  bool cut_ = false;
  // Accepting rests this long after it ran out of descriptors or memory.
  static constexpr auto kAcceptRest = 100ms;
  // How far the loop's nice value goes below the server's.
  static constexpr int kPriorityRaise = 10;
  // Quiet time after the last request on a worker before the allocator is trimmed.
  static constexpr auto kTrimAfter = 500ms;
  // Connections ended since the last trim that make the loop trim again when quiet.
  static constexpr int kTrimAfterClosed = 64;

  trelvik::server::Server& server_;
  const int listener_;
  UniqueFd epoll_;
  UniqueFd wake_;  // written by a worker that gives its connection back
  // Every connection, by descriptor.
  std::unordered_map<int, std::unique_ptr<connection>> conns_;
  // Open connections by client address (clientKey), for the per-client cap.
  std::unordered_map<std::string, int> perClient_;
  std::optional<std::chrono::steady_clock::time_point> acceptAgainAt_;
  int onWorkers_ = 0;    // requests handed to a worker and not given back
  bool raised_ = false;  // the loop's thread runs ahead of the server's priority
  int ownPriority_ = 0;  // the server's nice value
  std::optional<std::chrono::steady_clock::time_point> trimAt_;
  int closedSinceTrim_ = 0;
  const std::shared_ptr<workerCount> workers_;
  std::jthread starter_;  // starts the workers (startThreads)
  std::mutex mu_;
  std::condition_variable toStartReady_;  // signalled when toStart_ grows or stopStarting_
  // Requests handed to a worker whose thread has not been started yet, oldest first.
  std::deque<connection*> toStart_;    // guarded by mu_
  bool stopStarting_ = false;          // guarded by mu_
  std::vector<connection*> returned_;  // guarded by mu_
};

void TrimFreeMemory() { ::malloc_trim(0); }

Server::Server(RunFunc run, Options options, ThreadStarter startThread,
               std::function<void()> trimMemory)
    : run_(std::move(run)),
      options_(std::move(options)),
      startThread_(std::move(startThread)),
      trimMemory_(std::move(trimMemory)),
      startTime(std::chrono::steady_clock::now()),
      serving_(WithCancel(Background())),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      drainFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      http_(std::make_unique<httpServer>()) {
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
    if (tlConnection.Get() != nullptr) tlConnection.Get()->closeAfter = true;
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
    accessLog(r.remote_addr, r.method, r.target.substr(0, r.target.find('?')), w.status,
              tlConnection.Get() != nullptr ? tlConnection.Get()->headAt
                                            : std::chrono::steady_clock::now(),
              w.body.size());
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
    dispatch(r, w);
    active_.fetch_sub(1);
  } else {
    // The slots filled up while this connection's request arrived: answered at once, and
    // the connection ends.
    httpError(w, busyMessage(), 503);
    w.set_header("Retry-After", "1");
    if (tlConnection.Get() != nullptr) tlConnection.Get()->closeAfter = true;
    auto& req = const_cast<httplib::Request&>(r);  // the library's own, not const
    req.headers.erase("Connection");
    req.set_header("Connection", "close");
  }
  counted.Finish(w.status);
  accessLog(
      r.remote_addr, r.method, r.path, w.status,
      tlConnection.Get() != nullptr ? tlConnection.Get()->headAt : std::chrono::steady_clock::now(),
      w.body.size());
}

ContextPtr Server::requestParent() const {
  if (tlConnection.Get() != nullptr && tlConnection.Get()->request.ctx)
    return tlConnection.Get()->request.ctx;
  return serving_.ctx;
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
    if (tlConnection.Get() != nullptr) tlConnection.Get()->closeAfter = true;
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

void Server::answer(connection& c, bool last) {
  tlConnection.Get() = &c;
  bool closed = false;
  const bool ok = http_->ProcessRequest(c.strm, last, closed);
  tlConnection.Get() = nullptr;
  c.keep = ok && !closed && !last && !c.closeAfter;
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
      listener_ = http_->TakeListener();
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

namespace {
// Descriptors the serving process reserves room for at start (at most its limit).
constexpr int kDescriptorReserve = 16384;
}  // namespace

Result<void> Server::Serve() {
  if (stopped_.load()) return Fail(errors::New("http: Server closed"));
  rejecter_ = std::make_unique<rejecter>();
  // Connections and the runs' sockets take descriptors in bursts; growing the table then
  // would stall an accept of the serving loop for an RCU grace period.
  ReserveDescriptorTable(kDescriptorReserve);
  bool ok = servingLoop(*this, listener_.Get()).Run();
  rejecter_.reset();
  if (stopped_.load()) return Fail(errors::New("http: Server closed"));
  if (ok && draining_.load()) {
    log::Infof("shut down");
    return {};
  }
  if (!ok) return Fail(errors::New("http: accepting connections failed"));
  return Fail(errors::New("http: server ended"));
}

Result<void> Server::Start(std::string_view addr) {
  log::Debugf("Starting HTTP server on {}", addr);
  Result<int> bound = Bind(addr);
  if (!bound) return Fail(bound.error());
  return Serve();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  if (draining_.exchange(true)) return;
  const auto until = std::chrono::steady_clock::now() + grace;
  drainUntilNs_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
  if (drainFd_.Valid()) SignalEventFd(drainFd_.Get());
}

void Server::Stop() {
  stopped_.store(true);
  // Wakes the serving loop and every wait to send an answer: readable from now on.
  if (stopFd_.Valid()) SignalEventFd(stopFd_.Get());
  serving_.cancel();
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
  params->ASNZone = options_.ASNZone;
  log::Debugf("traceroute request from {}: {}", r.remote_addr, *params);
  auto [ctx, cancel] = WithCancel(requestParent());
  CancelGuard guard(cancel);
  Result<result::Results> results = run_(ctx, *params);
  if (!results && cut_.load()) return httpError(w, "Server shutting down", 503);
  if (!results) {
    metrics_.CountTracerouteFailure(metrics::ClassifyFailure(results.error()));
    return httpError(w, fmt::format("Traceroute failed: {}", results.error()), 500);
  }
  const AnswerOptions answer = parseAnswerOptions(r.target);
  Result<std::string> json =
      result::ToJSON(*results, {.Indent = false, .ICMPExtensions = answer.ICMPExtensions});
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
  params->ASNZone = options_.ASNZone;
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
  const Duration scrape = metrics::ScrapeTimeoutOf(header);
  auto [ctx, cancel] = WithTimeout(requestParent(), scrape - metrics::ScrapeMargin(scrape) / 2);
  CancelGuard guard(cancel);
  Result<result::Results> results = run_(ctx, plan.Params);
  if (!results && cut_.load()) return httpError(w, "Server shutting down", 503);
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
  w.set_content(
      metrics::ProbeExposition(*results, outcome,
                               {.ICMPExtensions = parseAnswerOptions(r.target).ICMPExtensions}),
      metrics::kExpositionContentType);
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

namespace {
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void BlockShutdownSignals() {
  const sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<void> ServeUntilSignal(Server& s, std::chrono::milliseconds grace) {
  std::atomic<bool> done = false;
  // Waits for the signals in turns, so that it sees the end of Serve too.
  Result<std::jthread> waiter = StartThread([&] {
    const sigset_t set = shutdownSignals();
    const timespec turn{.tv_sec = 0, .tv_nsec = 100'000'000};
    int signals = 0;
    while (!done.load()) {
      const int sig = sigtimedwait(&set, nullptr, &turn);
      if (sig < 0) continue;
      if (++signals == 1) {
        log::Infof("{} received: shutting down within {} ms", sig == SIGTERM ? "SIGTERM" : "SIGINT",
                   grace.count());
        s.Shutdown(grace);
      } else {
        log::Warnf("second signal: stopping now");
        s.Stop();
      }
    }
  });
  if (!waiter) return Fail(errors::Wrap("cannot wait for signals", waiter.error()));
  Result<void> served = s.Serve();
  done.store(true);
  waiter->join();
  return served;
}

std::unique_ptr<Server> NewServer(Options options) {
  std::shared_ptr<traceroute::Traceroute> tr = traceroute::NewTraceroute();
  options.RequestsOnFibers = true;
  return std::make_unique<Server>(
      [tr](const ContextPtr& ctx,
           const traceroute::TracerouteParams& params) -> Result<result::Results> {
        if (!fiber::OnFiber() || !traceroute::BlocksItsThread(params)) {
          return tr->RunTraceroute(ctx, params);
        }
        // What waits on its thread (a name lookup, ordinary sockets, the driver) leaves the
        // fibers' threads to the other requests.
        std::optional<Result<result::Results>> got;
        Result<void> ran = fiber::RunOnThread([&] { got = tr->RunTraceroute(ctx, params); });
        if (!ran) return Fail(errors::Wrap("cannot start task", ran.error()));
        return std::move(*got);
      },
      options);
}

}  // namespace trelvik::server
