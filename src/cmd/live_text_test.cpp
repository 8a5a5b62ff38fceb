// The live text form against the text form of the finished document: runs that report
// their replies as their schedulers record them (the first answer of a TTL stays, a
// destination's displaces a router's, the table is clipped at the first destination answer)
// print each hop line once it is settled, never a line that the end would print otherwise,
// and in the end exactly the document's lines.

#include "cmd/live_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/traceroute_types.h"
#include "common/utils.h"
#include "result/text.h"

namespace trelvik::cmd {
namespace {

const AddrPort kTarget(*IPAddr::Parse("198.18.5.2"), 33434);

// One thing a run does: records a reply (from `addr`, the target's when `dest`; `prohibited`
// for an ICMP administratively-prohibited answer), or ends, handing in its document or not.
struct step {
  enum kind { reply, end, fail } what = reply;
  int run = 0;
  int ttl = 0;
  std::string addr{};
  bool dest = false;
  bool prohibited = false;
  int linesOut = -1;  // when >= 0: the hop lines printed once this step is done
};
step answer(int run, int ttl, std::string addr, int linesOut = -1) {
  return {
      .what = step::reply, .run = run, .ttl = ttl, .addr = std::move(addr), .linesOut = linesOut};
}
step destination(int run, int ttl, int linesOut = -1) {
  return {.what = step::reply,
          .run = run,
          .ttl = ttl,
          .addr = "198.18.5.2",
          .dest = true,
          .linesOut = linesOut};
}
step refused(int run, int ttl, int linesOut = -1) {
  return {.what = step::reply,
          .run = run,
          .ttl = ttl,
          .addr = "198.18.2.2",
          .prohibited = true,
          .linesOut = linesOut};
}
step ends(int run, int linesOut = -1) {
  return {.what = step::end, .run = run, .linesOut = linesOut};
}

// A run as the orchestration reports it: its reply table kept by the schedulers' rule, each
// reply that takes a slot told as the hop the document will hold, the document made from the
// clipped table by the same conversion as every method's.
class fakeRun {
 public:
  fakeRun(int index, int maxTTL) : index_(index), table_(static_cast<size_t>(maxTTL) + 1) {}

  // The hop to report when the reply takes its slot.
  std::optional<result::HopPtr> Record(const step& s) {
    auto p = std::make_shared<common::ProbeResponse>();
    p->TTL = static_cast<uint8_t>(s.ttl);
    p->IP = *IPAddr::Parse(s.addr);
    p->RTT = std::chrono::microseconds(2000 * s.ttl + 10 * index_);
    p->IsDest = s.dest;
    if (s.prohibited) p->Detail = {.ICMP = true, .ICMPType = 3, .ICMPCode = 13};
    auto& slot = table_[static_cast<size_t>(s.ttl)];
    if (slot && (slot->IsDest || !p->IsDest)) return std::nullopt;
    slot = p;
    auto hops = common::ToHops({.MinTTL = p->TTL}, {slot});
    return hops->front();
  }

  result::TracerouteRun Document() const {
    common::TracerouteParams timing{.MinTTL = 1};
    auto run = common::ToTracerouteRun(
        "fake", timing, common::clipResults(1, table_),
        {.IPAddress = *IPAddr::Parse("198.18.1.1"), .Port = 40000},
        {.IPAddress = kTarget.Addr(), .Port = kTarget.Port(), .ReverseDns = {}});
    run->Index = index_;
    return *run;
  }

 private:
  int index_;
  std::vector<common::ProbeResponsePtr> table_;
};

// The request as the command makes it, UDP to the default port.
traceroute::TracerouteParams request(std::string host, int maxTTL, bool skipPrivate) {
  traceroute::TracerouteParams p;
  p.Hostname = std::move(host);
  p.Protocol = "udp";
  p.MinTTL = 1;
  p.MaxTTL = maxTTL;
  p.SkipPrivateHops = skipPrivate;
  return p;
}

size_t countLines(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(LiveText, PrintsEachLineOnceSettledAndExactlyTheDocumentsLines) {
  struct Case {
    std::string name;
    int runs = 2;
    int maxTTL = 6;
    bool skipPrivate = false;
    std::vector<step> steps;
  };
  const std::vector<Case> cases = {
      {.name = "the hops below a silent one print before the slow run ends",
       .steps = {answer(0, 1, "198.18.1.2"), answer(0, 2, "198.18.2.2"), answer(0, 3, "198.18.3.2"),
                 destination(0, 4), ends(0, 0), answer(1, 1, "198.18.1.2", 1),
                 answer(1, 2, "198.18.2.2", 2), destination(1, 4, 2), ends(1, 4)}},
      {.name = "a late answer fills a gap; a destination's displaces a router's above it",
       .steps = {answer(0, 1, "198.18.1.2", 0), answer(0, 2, "198.18.2.2"),
                 answer(0, 4, "198.18.4.2"), destination(0, 4), answer(1, 1, "198.18.1.2", 1),
                 answer(1, 2, "198.18.2.2", 2), answer(1, 3, "198.18.3.2", 2), destination(1, 4, 2),
                 answer(0, 3, "198.18.3.2", 4), ends(1, 4), ends(0, 4)}},
      // Run 0's probes take paths of other lengths: TTL 4 meets a router on a long one, TTL 2
      // the target on a short one, so its document ends at TTL 2 and lines 3 and up are run 1's.
      {.name = "a destination below a gap cuts the run's later answers",
       .steps = {answer(0, 1, "198.18.1.2"), answer(0, 4, "198.18.4.2"),
                 answer(1, 1, "198.18.1.2", 1), answer(1, 2, "198.18.2.2", 1),
                 answer(1, 3, "198.18.3.2", 1), answer(1, 4, "198.18.4.2", 1), destination(1, 5),
                 destination(0, 2, 5), ends(1, 5), ends(0, 5)}},
      {.name = "the view ends at the TTL whose answers all refuse",
       .steps = {answer(0, 1, "198.18.1.2"), answer(1, 1, "198.18.1.2", 1), refused(0, 2),
                 refused(1, 2, 2), refused(0, 3), refused(1, 3, 2), refused(0, 4), ends(0, 2),
                 refused(1, 4), ends(1, 2)}},
      {.name = "private hops are blanked as the document's are",
       .runs = 3,
       .skipPrivate = true,
       .steps = {answer(2, 1, "10.0.0.1"), answer(1, 1, "10.0.0.1"), answer(0, 1, "10.0.0.1", 1),
                 answer(0, 2, "198.18.2.2"), destination(0, 3), ends(0, 1),
                 answer(2, 2, "198.18.2.2"), destination(2, 3), answer(1, 2, "192.168.7.1", 2),
                 destination(1, 3, 3), ends(2, 3), ends(1, 3)}},
      {.name = "a run at the last TTL without the target",
       .runs = 1,
       .maxTTL = 3,
       .steps = {answer(0, 1, "198.18.1.2", 1), answer(0, 3, "198.18.3.2", 1),
                 answer(0, 2, "198.18.2.2", 3), ends(0, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const traceroute::TracerouteParams params = request("target.trv.test", c.maxTTL, c.skipPrivate);
    StringOutput out;
    LiveText live(out, nullptr, params, {});
    std::vector<fakeRun> runs;
    for (int i = 0; i < c.runs; ++i) runs.emplace_back(i, c.maxTTL);

    result::Results final;
    final.Protocol = "udp";
    final.Destination = {.Hostname = "target.trv.test", .Port = 33434};
    final.Traceroute.Runs.emplace();
    traceroute::ProgressEvent ev{.RunsTotal = c.runs, .Target = kTarget};
    std::vector<std::string> seen;
    for (const step& s : c.steps) {
      ev.RunIndex = s.run;
      ev.Reply = nullptr;
      ev.Run = nullptr;
      if (s.what == step::reply) {
        if (auto hop = runs[static_cast<size_t>(s.run)].Record(s)) {
          ev.Reply = hop->get();
          live.OnEvent(ev);
        }
      } else {
        ++ev.RunsDone;
        // In the order they end, as the orchestration keeps them.
        final.Traceroute.Runs->push_back(runs[static_cast<size_t>(s.run)].Document());
        ev.Run = &final.Traceroute.Runs->back();
        live.OnEvent(ev);
      }
      seen.push_back(out.str());
      if (s.linesOut >= 0) {
        const size_t lines = countLines(out.str());
        EXPECT_EQ(lines == 0 ? 0 : lines - 1, static_cast<size_t>(s.linesOut))
            << "after step " << seen.size() << ":\n"
            << out.str();
      }
    }
    if (c.skipPrivate) final.RemovePrivateHops();
    const std::string want = result::TextHeading(final) + result::TextHopLines(final, {});
    EXPECT_EQ(out.str(), want);
    EXPECT_TRUE(live.Printed());
    // Nothing printed on the way is taken back: every state is the start of the end.
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(want.starts_with(seen[i])) << "after step " << i + 1 << ":\n" << seen[i];
    }
  }
}

// Interrupted: the runs that had not ended show what they had answered without a gap below
// it, and nothing past a gap; a run that answered nothing shows nothing.
TEST(LiveText, AnInterruptPrintsWhatTheRunsHadAnswered) {
  const traceroute::TracerouteParams params = request("198.18.5.2", 6, false);
  StringOutput out;
  LiveText live(out, nullptr, params, {});
  std::vector<fakeRun> runs;
  for (int i = 0; i < 3; ++i) runs.emplace_back(i, 6);
  traceroute::ProgressEvent ev{.RunsTotal = 3, .Target = kTarget};
  auto tell = [&](const step& s) {
    ev.RunIndex = s.run;
    auto hop = runs[static_cast<size_t>(s.run)].Record(s);
    ev.Reply = hop->get();
    live.OnEvent(ev);
  };
  tell(answer(0, 1, "198.18.1.2"));
  tell(answer(0, 2, "198.18.2.2"));
  tell(answer(0, 4, "198.18.4.2"));
  tell(answer(1, 1, "198.18.1.2"));
  EXPECT_EQ(out.str(), "");  // run 2 has said nothing
  // The orchestration tells of each run's failure as it returns.
  for (int i = 0; i < 3; ++i) {
    ev.RunIndex = i;
    ev.Reply = nullptr;
    ++ev.RunsDone;
    live.OnEvent(ev);
  }
  live.PrintFinished();
  EXPECT_EQ(out.str(),
            "traceroute to 198.18.5.2 (198.18.5.2), udp port 33434, 3 runs\n"
            " 1  198.18.1.2  2.000 ms  2.010 ms   loss 0%\n"
            " 2  198.18.2.2  4.000 ms   loss 0%\n");
}

}  // namespace
}  // namespace trelvik::cmd
