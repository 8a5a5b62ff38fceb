/*
 * Tests ProbeIO's close order and its receive path. Logging doubles whose Close fails record the
 * order and show which errors come back. Their source also refuses deadlines, which drives
 * Receive's failure branch, while a fake source and sink supplies the timeout and a real frame.
 */
#include "packets/probe_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/traceroute_types.h"
#include "layers/testdata.h"
#include "packets/testing/fake_source_sink.h"

namespace trelvik::packets {
namespace {

using namespace std::chrono_literals;

// A source and a sink that write their closes into one shared log and fail them.
struct closeLog {
  std::vector<std::string> closes;
};
class loggingSource : public Source {
 public:
  explicit loggingSource(closeLog& log) : log_(log) {}
  Result<void> Close() override {
    // Logged before failing, so the order is visible even when ProbeIO ignores the error.
    log_.closes.push_back("source");
    return Fail(errors::New("source close failed"));
  }
  Result<Frame> ReadFrame(std::span<uint8_t>) override { return Fail(errors::New("unused")); }
  Result<void> SetPacketFilter(const PacketFilterSpec&) override { return {}; }
  // Makes Receive fail before it reaches ReadFrame.
  Result<void> SetReadDeadline(SteadyTime) override {
    return Fail(errors::New("deadline refused"));
  }

 private:
  closeLog& log_;
};
class loggingSink : public Sink {
 public:
  explicit loggingSink(closeLog& log) : log_(log) {}
  Result<void> Close() override {
    log_.closes.push_back("sink");
    return Fail(errors::New("sink close failed"));
  }
  Result<SteadyTime> WriteTo(std::span<const uint8_t>, const AddrPort&) override {
    return SteadyTime{};
  }

 private:
  closeLog& log_;
};

TEST(ProbeIO, ClosesOnceInItsOrder) {
  struct Case {
    ProbeIO::CloseOrder order;
    std::vector<std::string> want;
    std::string err;  // empty: success
  } cases[] = {
      {ProbeIO::CloseOrder::kSinkFirst,
       {"sink", "source"},
       "sink close failed\nsource close failed"},
      {ProbeIO::CloseOrder::kSourceFirst, {"source", "sink"}, ""},
  };
  for (const Case& c : cases) {
    // A fresh log per case, declared before `io` because the doubles hold a reference to it and
    // the destructor calls Close again.
    closeLog log;
    ProbeIO io("testDriver", std::make_shared<loggingSink>(log),
               std::make_shared<loggingSource>(log), 64, c.order);
    auto first = io.Close();
    auto second = io.Close();
    EXPECT_EQ(log.closes, c.want);  // the second call closes nothing
    // Both results must match: the second call returns the stored outcome, not a fresh success.
    for (const auto& r : {first, second}) {
      EXPECT_EQ(r.has_value(), c.err.empty());
      if (!r) {
        EXPECT_EQ(r.error().Message(), c.err);
      }
    }
  }
}

TEST(ProbeIO, ReceiveNamesTheDriverAndKeepsTheFramesTime) {
  // Must outlive `refused`, which is never closed explicitly: its destructor closes both doubles
  // and writes to this log.
  closeLog log;
  ProbeIO refused("udpDriver", std::make_shared<loggingSink>(log),
                  std::make_shared<loggingSource>(log), 64, ProbeIO::CloseOrder::kSinkFirst);
  auto got = refused.Receive(10ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "udpDriver failed to SetReadDeadline: deadline refused");

  auto fake = std::make_shared<testing::FakeSourceSink>();
  // One object serves as both ends, so frames pushed into it come out of Receive.
  ProbeIO io("udpDriver", fake, fake, 1500, ProbeIO::CloseOrder::kSinkFirst);
  auto timedOut = io.Receive(10ms);
  ASSERT_FALSE(timedOut);
  // Nothing has been pushed yet, so the 10 ms deadline passes, and ReadAndParse's error must
  // arrive still recognisable as retryable.
  EXPECT_TRUE(common::CheckProbeRetryable(timedOut.error()));
  // Taken before the push, so it is a lower bound for the frame's receive time.
  const SteadyTime before = std::chrono::steady_clock::now();
  fake->Push(layers::testdata::FromHex(layers::testdata::kTimeExceededV4));
  auto received = io.Receive(1s);
  ASSERT_TRUE(received) << received.error().Message();
  EXPECT_GE(*received, before);
  // The decoded frame stays in the parser after Receive, which itself returns only the time.
  EXPECT_TRUE(io.parser().IsTTLExceeded());
}

}  // namespace
}  // namespace trelvik::packets
