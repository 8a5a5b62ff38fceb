#include "packets/read_and_parse.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/traceroute_types.h"
#include "layers/testdata.h"
#include "packets/testing/fake_source_sink.h"

namespace trelvik::packets {
namespace {

// A source whose Read returns a fixed outcome.
class fixedSource : public Source {
 public:
  explicit fixedSource(Result<size_t> r) : r_(std::move(r)) {}
  Result<void> Close() override { return {}; }
  Result<Frame> ReadFrame(std::span<uint8_t>) override {
    if (!r_) return Fail(r_.error());
    // The zero time stamp is never checked, because the one case that gets this far has length 0
    // and fails.
    return Frame{*r_, SteadyTime{}};
  }
  Result<void> SetPacketFilter(const PacketFilterSpec&) override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return {}; }

 private:
  Result<size_t> r_;
};

TEST(ReadAndParse, Outcomes) {
  auto parser = NewFrameParser();
  std::vector<uint8_t> buf(1500);
  struct Case {
    const char* name;
    Result<size_t> read;
    std::string want;
    // Whether CheckProbeRetryable must still find the retryable kind once ReadAndParse has wrapped
    // the read error.
    bool retryable;
  } cases[] = {
      {"time-out", Fail(common::ReceiveProbeNoPktError::New(errors::New("read timeout"))),
       "ConnHandle failed to Read: ReceiveProbe() didn't find any new packets: read timeout", true},
      {"socket error", Fail(errors::New("recvfrom: Bad file descriptor")),
       "ConnHandle failed to Read: recvfrom: Bad file descriptor", false},
      {"zero bytes", size_t{0}, "ConnHandle Read() returned 0 bytes", false},
  };
  for (auto& c : cases) {
    fixedSource src(c.read);
    auto got = ReadAndParse(src, buf, *parser);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(common::CheckProbeRetryable(got.error()), c.retryable) << c.name;
  }
}

TEST(ReadAndParse, ParsesTheFrameReadAndKeepsItsArrivalTime) {
  auto parser = NewFrameParser();
  testing::FakeSourceSink src;
  const SteadyTime before = std::chrono::steady_clock::now();
  src.Push(layers::testdata::FromHex(layers::testdata::kTimeExceededV4));
  const SteadyTime after = std::chrono::steady_clock::now();
  // The pause puts the read at least 20 ms after the frame was queued, so a time taken at the read
  // would fall past `after` and fail the upper bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<uint8_t> buf(1500);
  auto got = ReadAndParse(src, buf, *parser);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(parser->IsTTLExceeded());
  // The time the frame arrived, not the time it was read.
  EXPECT_GE(*got, before);
  EXPECT_LE(*got, after);
}

// Every frame the parser rejects, and every ICMP message whose checksum is wrong, is a
// BadPacketError: one frame not for us, never the end of a run.
TEST(ReadAndParse, MalformedFramesAreBadPackets) {
  auto parser = NewFrameParser();
  std::vector<uint8_t> buf(1500);
  std::vector<uint8_t> badSum = layers::testdata::FromHex(layers::testdata::kTimeExceededV4);
  badSum[22] ^= 0x80;  // the ICMP checksum itself
  const std::vector<uint8_t> cases[] = {
      // 4 bytes of ICMP after a 20-byte header.
      {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 11, 0, 0xf4, 0xff},
      // IHL 15 on a 24-byte packet.
      {0x4f, 0, 0, 24, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 11, 0, 0xf4, 0xff},
      // A total length of 8.
      {0x45, 0, 0, 8, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 11, 0, 0xf4, 0xff},
      badSum,
  };
  for (const auto& frame : cases) {
    testing::FakeSourceSink src;
    src.Push(frame);
    auto got = ReadAndParse(src, buf, *parser);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(errors::As<BadPacketError>(got.error()), nullptr) << got.error().Message();
  }
}

}  // namespace
}  // namespace trelvik::packets
