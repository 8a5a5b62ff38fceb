#include "reversedns/reversedns.h"

#include <ares.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "cache/cache.h"
#include "cache/testing.h"
#include "reversedns/silent_server_testing.h"

// Stands in for c-ares' own initialisation in this program: counts the calls and hands
// them to the library, or fails as the library does without memory when told to.
namespace {
std::atomic<int> aresInits{0};
std::atomic<bool> aresInitFails{false};
}  // namespace

extern "C" int ares_library_init(int flags) {
  ++aresInits;
  if (aresInitFails) return ARES_ENOMEM;
  using InitFn = int (*)(int);
  static const auto real = reinterpret_cast<InitFn>(::dlsym(RTLD_NEXT, "ares_library_init"));
  return real(flags);
}

namespace trelvik::reversedns {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }

// Replaces the lookup for one test: names "<addr-with-dashes>.lab." for addresses in
// `known`, an error for the others; counts calls per address.
class ReverseDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache::testing::Clear();
    cache::testing::SetClock([this] { return now_.load(); });
    saved_ = LookupAddr();
    LookupAddr() = [this](const ContextPtr&, const std::string& addr) -> Result<Names> {
      std::lock_guard lock(mu_);
      ++calls_[addr];
      if (addr == "198.18.9.9")
        return Fail(errors::New("lookup 198.18.9.9: Domain name not found"));
      std::string name = addr;
      std::replace(name.begin(), name.end(), '.', '-');
      std::replace(name.begin(), name.end(), ':', '-');
      return Names{name + ".lab."};
    };
  }
  void TearDown() override {
    LookupAddr() = saved_;
    cache::testing::SetClock(nullptr);
    cache::testing::Clear();
  }
  int calls(const std::string& addr) {
    std::lock_guard lock(mu_);
    return calls_[addr];
  }

  std::atomic<SteadyTime> now_{SteadyTime{} + 1000h};
  LookupFunc saved_;
  std::mutex mu_;
  std::map<std::string, int> calls_;
};

TEST_F(ReverseDnsTest, CachedForAnHourFailuresRetried) {
  EXPECT_THAT(*GetReverseDns("198.18.1.2"), ElementsAre("198-18-1-2.lab."));
  EXPECT_THAT(*GetReverseDns("198.18.1.2"), ElementsAre("198-18-1-2.lab."));
  EXPECT_EQ(calls("198.18.1.2"), 1);
  now_ = now_.load() + 1h;
  GetReverseDns("198.18.1.2");
  EXPECT_EQ(calls("198.18.1.2"), 2);

  auto failed = GetReverseDns("198.18.9.9");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "failed to get reverse dns: lookup 198.18.9.9: Domain name not found");
  GetReverseDns("198.18.9.9");
  EXPECT_EQ(calls("198.18.9.9"), 2);
}

TEST_F(ReverseDnsTest, ForIPUsesTextFormAndRefusesUnset) {
  EXPECT_EQ(GetReverseDnsForIP(IPAddr()).error().Message(), "invalid nil IP address");
  EXPECT_THAT(*GetReverseDnsForIP(ip("::ffff:198.18.2.2")), ElementsAre("198-18-2-2.lab."));
  EXPECT_THAT(*GetReverseDnsForIP(ip("2001:db8:0:0::2")), ElementsAre("2001-db8--2.lab."));
}

TEST_F(ReverseDnsTest, ForIPsKeysByByteForm) {
  auto got = GetReverseDnsForIPs(
      {ip("198.18.1.2"), ip("::ffff:198.18.1.2"), IPAddr(), ip("198.18.9.9"), ip("198.18.1.2")});
  EXPECT_EQ(got.size(), 2u);  // 4-byte and 16-byte forms are distinct keys
  const IPAddr v4 = ip("198.18.1.2");
  auto four = v4.AsSlice();
  EXPECT_THAT(got[std::vector<uint8_t>(four.begin(), four.end())], ElementsAre("198-18-1-2.lab."));
}

TEST_F(ReverseDnsTest, EnrichFillsDestinationsAndHops) {
  result::Results r;
  result::TracerouteRun run;
  run.Destination.IPAddress = ip("198.18.5.2");
  auto hop = [](int ttl, IPAddr a) {
    auto h = std::make_shared<result::TracerouteHop>();
    h->TTL = ttl;
    h->IPAddress = a;
    return h;
  };
  run.Hops = std::vector<result::HopPtr>{hop(1, ip("198.18.1.2")), hop(2, IPAddr()),
                                         hop(3, ip("198.18.9.9")), hop(4, ip("198.18.5.2"))};
  r.Traceroute.Runs = std::vector<result::TracerouteRun>{run};
  EnrichWithReverseDns(r);
  const auto& got = (*r.Traceroute.Runs)[0];
  EXPECT_THAT(got.Destination.ReverseDns, ElementsAre("198-18-5-2.lab."));
  EXPECT_THAT((*got.Hops)[0]->ReverseDns, ElementsAre("198-18-1-2.lab."));
  EXPECT_THAT((*got.Hops)[1]->ReverseDns, IsEmpty());  // silent hop
  EXPECT_THAT((*got.Hops)[2]->ReverseDns, IsEmpty());  // failed lookup
  EXPECT_EQ((*got.Hops)[3]->ReverseDns, got.Destination.ReverseDns);
  r.TestRunID = "x";
  auto json = result::ToJSON(r, false);
  EXPECT_EQ(
      json->find(R"("ttl":2,"ip_address":"","rtt":0,"reachable":false})") != std::string::npos,
      true);
}

using silentServer = reversedns::testing::SilentServer;

// Loading the library sets nothing of c-ares up; the first lookup does, once, and a
// failure is reported by that lookup and every later one. Each case runs in a fresh
// process, where no other test has looked anything up yet.
// Three lookups, two of them at once; exits 0 when c-ares was set up by them, once.
[[noreturn]] void lookUpThriceAndExit() {
  if (aresInits.load() != 0) std::_Exit(2);
  silentServer dns;
  auto lookup = [&dns] {
    auto [ctx, cancel] = WithTimeout(Background(), 50ms);
    (void)LookupAddrVia(ctx, "198.18.1.2", dns.Servers());
  };
  std::thread a(lookup);
  std::thread b(lookup);
  a.join();
  b.join();
  lookup();
  std::_Exit(aresInits.load() == 1 ? 0 : 3);
}

TEST(CaresLookupDeathTest, InitialisedOnceByTheFirstLookup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lookUpThriceAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(CaresLookupDeathTest, AFailedInitialisationIsReportedByEveryLookup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        aresInitFails = true;
        for (int i = 0; i < 2; ++i) {
          auto got = LookupAddrVia(Background(), "198.18.1.2", "127.0.0.1:9");
          if (got.has_value()) std::_Exit(2);
          std::fprintf(stderr, "%s\n", got.error().Message().c_str());
        }
        std::_Exit(aresInits.load() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      "failed to initialise c-ares: Out of memory\nfailed to initialise c-ares: Out of memory");
}

TEST(CaresLookup, ContextDeadlineBoundsTheWait) {
  silentServer dns;
  // Taken before the deadline is set: the wait cannot end sooner than 300 ms after this.
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  auto got = LookupAddrVia(ctx, "198.18.1.2", dns.Servers());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrDeadlineExceeded())) << got.error().Message();
  EXPECT_GE(Clock::now() - start, 290ms);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(CaresLookup, UnansweredLookupCostsAboutFiveSecondsThenNoNames) {
  cache::testing::Clear();
  silentServer dns;
  LookupFunc saved = LookupAddr();
  LookupAddr() = [&dns](const ContextPtr& ctx, const std::string& addr) {
    return LookupAddrVia(ctx, addr, dns.Servers());
  };
  auto start = Clock::now();
  auto got = GetReverseDnsForIPs({ip("198.18.1.2"), ip("198.18.2.2"), ip("2001:db8:1::2")});
  const auto took = Clock::now() - start;
  LookupAddr() = saved;
  EXPECT_TRUE(got.empty());
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);  // in parallel, not one after another
}

}  // namespace
}  // namespace trelvik::reversedns
