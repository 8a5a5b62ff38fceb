// Public-IP discovery against HTTPS echo servers on loopback, with a certificate made
// by openssl for this run. Nothing leaves the machine.
#include "publicip/publicip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "cache/cache.h"
#include "cache/testing.h"
#include "log/log.h"
#include "log/testing.h"

namespace trelvik::publicip {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// Waits (at most 5 s) until `server`'s accept loop, started on another thread, runs.
bool waitUntilListening(const httplib::Server& server) {
  // At most 500 sleeps of 10 ms. The state is returned rather than asserted here, so a caller that
  // owns a thread can stop and join it before it fails the test.
  for (int i = 0; i < 500 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server.is_running();
}

// One TLS server, its key files and its thread serve the whole suite, so they are static and built
// once. Only the cache is reset around each test. hits_ keeps counting from test to test, so
// compare differences, not totals.
class echoServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ =
        std::filesystem::temp_directory_path() / ("trelvik-publicip-" + std::to_string(::getpid()));
    // The process id in the name keeps two concurrent runs of this binary out of each other's key
    // files.
    std::filesystem::create_directories(dir_);
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    server_ = new httplib::SSLServer((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    server_->Get("/good", [](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("198.51.100.7", "text/plain");
    });
    server_->Get("/newlines", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\n203.0.113.9\n", "text/plain");
    });
    server_->Get("/v6", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("2001:db8::7", "text/plain");
    });
    server_->Get("/missing",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Not a client error, so the body is still read as an address and fails there. The blanks
    // around it show that the error quotes the trimmed text.
    server_->Get("/unavailable", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("  <html>busy</html>\n", "text/html");
    });
    // Binding comes before the thread starts, so port_ is final before url() or the accept loop
    // uses it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    ASSERT_TRUE(waitUntilListening(*server_));
  }
  static void TearDownTestSuite() {
    // The order matters: stop() makes listen_after_bind() return, which lets join() finish, and
    // only then may the server that the thread was using be deleted.
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
    std::filesystem::remove_all(dir_);
  }
  // Cached addresses outlive a test, so without this a GetIP could be answered without reaching
  // the server.
  void SetUp() override { cache::testing::Clear(); }
  void TearDown() override { cache::testing::Clear(); }

  static std::string url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  static HttpClient client() { return HttpClient{(dir_ / "cert.pem").string()}; }
  // An address where nothing listens: connections are refused.
  static std::string refused() {
    // Port 0 in the zeroed address lets the kernel pick a free port. The socket is bound but never
    // listens, and it closes on return, leaving a port number that refuses connections.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    return "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  }

  static inline std::filesystem::path dir_;
  static inline httplib::SSLServer* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
  // Atomic because the /good handler runs on the server's threads while a test reads the count.
  static inline std::atomic<int> hits_{0};
};

TEST_F(echoServers, HandleRequestOutcomes) {
  struct Case {
    std::string path;
    std::string wantIP;  // empty: an error
    std::string wantErr;
    // Looked at only in the error cases.
    bool permanent;
  } cases[] = {
      {"/good", "198.51.100.7", "", false},
      {"/newlines", "203.0.113.9", "", false},
      {"/v6", "2001:db8::7", "", false},
      {"/missing", "", "client error: 404 Not Found", true},
      {"/unavailable", "", "IP address not valid: <html>busy</html>", true},
  };
  for (const auto& c : cases) {
    auto got = handleRequest(Background(), client(), url(c.path));
    if (!c.wantIP.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().err.Message();
      // The address is held in 16-byte form even for IPv4, so Unmap() comes first to get the
      // dotted text.
      EXPECT_EQ(got->Unmap().String(), c.wantIP);
      EXPECT_EQ(got->AsSlice().size(), 16u);  // held in the 16-byte form
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().err.Message(), c.wantErr);
      EXPECT_EQ(got.error().permanent, c.permanent);
    }
  }
  auto refusedOnce = handleRequest(Background(), client(), refused());
  ASSERT_FALSE(refusedOnce.has_value());
  EXPECT_THAT(refusedOnce.error().err.Message(), HasSubstr("failed to fetch req: "));
  // A refused connection may succeed later, so it stays retryable, unlike the 404 and the
  // unparsable body above.
  EXPECT_FALSE(refusedOnce.error().permanent);
}

TEST_F(echoServers, RefusedEndpointRetriedUntilTwoSeconds) {
  auto start = Clock::now();
  auto got = getPublicIPUsingIPChecker(Background(), client(), BackoffPolicy{}, refused());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "backoff retry error: context deadline exceeded");
  // The bounds leave 100 ms of slack below the two-second limit and two seconds above it for a
  // slow machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

TEST_F(echoServers, EndpointsInOrderFirstAddressWins) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetWriter([&](std::string_view l) {
    // The writer may be called from a thread other than this one, and its string_view is copied
    // before it returns.
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  log::SetLogLevel(log::LogLevel::Debug);
  auto start = Clock::now();
  auto got = GetPublicIP(Background(), client(), BackoffPolicy{},
                         {url("/missing"), url("/unavailable"), url("/good")});
  // Logging is put back before the first ASSERT: a failing one returns at once, and the writer
  // would go on referring to lines and mu after they are gone.
  log::testing::Reset();
  log::SetWriter(nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Unmap().String(), "198.51.100.7");
  // Retrying even one of the failing endpoints to the two-second limit would break this bound.
  EXPECT_LT(Clock::now() - start, 1500ms);  // permanent failures are not retried
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[DEBUG] error fetching: " + url("/missing") +
                                  ", backoff retry error: client error: 404 Not Found\n"));
  EXPECT_THAT(lines[1], HasSubstr("backoff retry error: IP address not valid: <html>busy</html>"));
}

TEST_F(echoServers, AllFailingIsNoIPFound) {
  auto got =
      GetPublicIP(Background(), client(), BackoffPolicy{}, {url("/missing"), url("/unavailable")});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no IP found");
}

TEST_F(echoServers, ConnectionsAreIPv4Only) {
  // The server listens on 127.0.0.1 only; "localhost" also names ::1, which must never
  // be tried. A server on ::1 alone is therefore unreachable.
  httplib::SSLServer v6((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
  v6.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("192.0.2.1", "text/plain");
  });
  int port = v6.bind_to_any_port("::1");
  // Skipping returns here, before the thread exists, so there is nothing to join.
  if (port <= 0) GTEST_SKIP() << "no IPv6 loopback";
  std::thread t([&] { v6.listen_after_bind(); });
  // stop() only ends an accept loop that is already running; one started after it
  // would never end.
  const bool listening = waitUntilListening(v6);
  auto got =
      handleRequest(Background(), client(), "https://localhost:" + std::to_string(port) + "/");
  // Stop and join come before the ASSERTs: returning with a joinable thread would terminate the
  // process.
  v6.stop();
  t.join();
  // Had the server not been up, the failed fetch below would prove nothing about IPv6.
  ASSERT_TRUE(listening);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().err.Message(), HasSubstr("failed to fetch req: "));
}

TEST_F(echoServers, GetIPIsCachedForTwoHours) {
  std::atomic<SteadyTime> now{SteadyTime{} + 1000h};
  cache::testing::SetClock([&] { return now.load(); });
  PublicIPFetcher f(client(), BackoffPolicy{}, {url("/good")});
  const int before = hits_;
  EXPECT_EQ(f.GetIP(Background())->Unmap().String(), "198.51.100.7");
  EXPECT_EQ(f.GetIP(Background())->Unmap().String(), "198.51.100.7");
  EXPECT_EQ(hits_ - before, 1);
  // Exactly two hours on, the entry already counts as expired, so the next call fetches again.
  now = now.load() + 2h;
  EXPECT_TRUE(f.GetIP(Background()).has_value());
  EXPECT_EQ(hits_ - before, 2);
  // The clock lambda refers to the local now, so it is removed before now goes out of scope.
  cache::testing::SetClock(nullptr);
}

// The waits are random, hence 20 trials. The bounds are 500 ms, then 500 * 1.5 = 750 ms, each
// +-50%, with 1 ns for rounding.
TEST(Backoff, WaitsGrowAndAreCapped) {
  BackoffPolicy p;
  for (int trial = 0; trial < 20; ++trial) {
    backoff b(p);
    Duration first = b.Next(), second = b.Next();
    EXPECT_GE(first, 250ms);
    EXPECT_LE(first, 750ms + 1ns);
    EXPECT_GE(second, 375ms);
    EXPECT_LE(second, 1125ms + 1ns);
    // Twelve draws are enough to pass the cap: uncapped, the thirteenth interval would be about 65
    // s.
    for (int i = 0; i < 10; ++i) b.Next();
    EXPECT_LE(b.Next(), 4500ms + 1ns);  // interval capped at 3 s, +-50%
  }
}

}  // namespace
}  // namespace trelvik::publicip
