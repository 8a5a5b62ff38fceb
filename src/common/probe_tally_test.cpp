// The process-wide probe tally: counts by protocol, and answers never shown above sends even
// when an answer is counted before its probe.
#include "common/probe_tally.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace trelvik::common {
namespace {

TEST(ProbeTally, CountsByProtocol) {
  const ProbeTally udp = ProbeCounts(ProbeProtocol::kUDP);
  const ProbeTally tcp = ProbeCounts(ProbeProtocol::kTCP);
  CountProbeSent(ProbeProtocol::kUDP);
  CountProbeSent(ProbeProtocol::kUDP);
  CountProbeAnswered(ProbeProtocol::kUDP);
  EXPECT_EQ(ProbeCounts(ProbeProtocol::kUDP).Sent, udp.Sent + 2);
  EXPECT_EQ(ProbeCounts(ProbeProtocol::kUDP).Answered, udp.Answered + 1);
  EXPECT_EQ(ProbeCounts(ProbeProtocol::kTCP).Sent, tcp.Sent);
  EXPECT_EQ(ProbeCounts(ProbeProtocol::kTCP).Answered, tcp.Answered);
  EXPECT_EQ(ProbeProtocolName(ProbeProtocol::kUDP), "udp");
  EXPECT_EQ(ProbeProtocolName(ProbeProtocol::kTCP), "tcp");
  EXPECT_EQ(ProbeProtocolName(ProbeProtocol::kICMP), "icmp");
}

// A parallel run's receiver may take an answer before its sender has counted the probe: the
// answer shows once the send is counted.
TEST(ProbeTally, AnEarlyAnswerWaitsForItsSend) {
  const ProbeTally before = ProbeCounts(ProbeProtocol::kICMP);
  // Enough answers to use up every send counted so far, and one more.
  for (uint64_t i = before.Answered; i <= before.Sent; ++i)
    CountProbeAnswered(ProbeProtocol::kICMP);
  const ProbeTally early = ProbeCounts(ProbeProtocol::kICMP);
  EXPECT_EQ(early.Sent, before.Sent);
  EXPECT_EQ(early.Answered, before.Sent);
  CountProbeSent(ProbeProtocol::kICMP);
  const ProbeTally after = ProbeCounts(ProbeProtocol::kICMP);
  EXPECT_EQ(after.Sent, before.Sent + 1);
  EXPECT_EQ(after.Answered, after.Sent);
}

TEST(ProbeTally, ConcurrentCountsAllArrive) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  const ProbeTally before = ProbeCounts(ProbeProtocol::kTCP);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) {
        CountProbeSent(ProbeProtocol::kTCP);
        CountProbeAnswered(ProbeProtocol::kTCP);
        const ProbeTally now = ProbeCounts(ProbeProtocol::kTCP);
        EXPECT_LE(now.Answered, now.Sent);
      }
    });
  }
  for (auto& t : threads) t.join();
  const ProbeTally after = ProbeCounts(ProbeProtocol::kTCP);
  EXPECT_EQ(after.Sent - before.Sent, uint64_t{kThreads * kPerThread});
  EXPECT_EQ(after.Answered - before.Answered, uint64_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace trelvik::common
