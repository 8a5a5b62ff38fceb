/*
 * Checks the text form character by character against documents built by hand. document() gives a
 * path of three runs that several tests use as it is or change in one respect (order, extensions,
 * AS), so that a difference from kGolden has a single cause. The narrower tests build their runs
 * from hop(), unreachable() and runOf(). Where end-to-end figures are expected, Normalize must
 * have run first, since the RTTs alone are set here.
 */
#include "result/text.h"

#include <gtest/gtest.h>

namespace trelvik::result {
namespace {

// Left without an address, the hop keeps an invalid IPAddress, which the text shows as "*" with no
// time after it. An address that is given must parse, as the result is dereferenced at once.
HopPtr hop(int ttl, std::string_view addr = {}, double rtt = 0, bool dest = false) {
  auto h = std::make_shared<TracerouteHop>();
  h->TTL = ttl;
  if (!addr.empty()) h->IPAddress = *IPAddr::Parse(addr);
  h->RTT = rtt;
  h->IsDest = dest;
  return h;
}

// The port set here wins over the request's port in the heading, so a test that expects another
// port has to change it on the run too.
TracerouteRun runOf(std::string_view dest, std::vector<HopPtr> hops) {
  TracerouteRun r;
  r.Destination.IPAddress = *IPAddr::Parse(dest);
  r.Destination.Port = 33434;
  r.Hops = std::move(hops);
  return r;
}

// Three runs over a lab-like path: a silent router in one run, a load-balanced TTL 3, a
// prohibited hop in the last run, which therefore ends early; then the end-to-end probes.
Results document() {
  Results r;
  r.Protocol = "udp";
  r.Destination.Hostname = "target.trv.test";
  r.Destination.Port = 33434;
  TracerouteRun a =
      runOf("198.18.5.2", {hop(1, "198.18.1.2", 2.0281), hop(2, "198.18.2.2", 4.1),
                           hop(3, "198.18.3.2", 6.25), hop(4, "198.18.5.2", 8.5, true)});
  (*a.Hops)[0]->ReverseDns = {"r1.trv.test"};
  a.Destination.ReverseDns = {"target.trv.test"};
  TracerouteRun b =
      runOf("198.18.5.2", {hop(1, "198.18.1.2", 2.5), hop(2), hop(3, "198.18.3.9", 6.5),
                           hop(4, "198.18.5.2", 8.75, true)});
  (*b.Hops)[0]->ReverseDns = {"r1.trv.test"};
  TracerouteRun c = runOf("198.18.5.2", {hop(1, "198.18.1.2", 2.25), hop(2, "198.18.2.2", 4.5)});
  (*c.Hops)[1]->ICMPType = 3;
  (*c.Hops)[1]->ICMPCode = 13;
  r.Traceroute.Runs = std::vector<TracerouteRun>{a, b, c};
  // The 0 stands for a probe without an answer: four sent, three received, 25% loss. It stays out
  // of the times, so the average is (8.5 + 8.75 + 9.0) / 3 = 8.75 and the minimum 8.5.
  r.E2eProbe.RTTs = std::vector<double>{8.5, 0, 8.75, 9.0};
  r.Normalize();
  return r;
}

constexpr char kGolden[] =
    "traceroute to target.trv.test (198.18.5.2), udp port 33434, 3 runs\n"
    " 1  r1.trv.test (198.18.1.2)  2.028 ms  2.500 ms  2.250 ms   loss 0%\n"
    " 2  198.18.2.2  4.100 ms  *  4.500 ms !X   loss 33%\n"
    " 3  198.18.3.2  6.250 ms  198.18.3.9  6.500 ms   loss 0%"
    "   2 addresses: 198.18.3.2 (run 1), 198.18.3.9 (run 2)\n"
    " 4  198.18.5.2  8.500 ms  8.750 ms   loss 0%\n"
    "end-to-end: 4 sent, 3 received, 25% loss, rtt min/avg/max 8.500/8.750/9.000 ms, jitter "
    "0.250 ms\n";

TEST(ToText, Golden) { EXPECT_EQ(ToText(document(), {.Color = false}), kGolden); }

// The columns follow the order the runs were started in, not the order they ended in (the
// document's): a line is known once its TTL is, whichever run ends first.
TEST(ToText, ColumnsFollowTheRunsIndex) {
  Results r = document();
  auto& runs = *r.Traceroute.Runs;
  // The three runs get Index 2, 1 and 0, so the document's last run is printed first and counts as
  // run 1.
  for (size_t i = 0; i < runs.size(); ++i) runs[i].Index = static_cast<int>(runs.size() - 1 - i);
  EXPECT_EQ(TextHopLines(r, {}),
            " 1  198.18.1.2  2.250 ms  2.500 ms  2.028 ms   loss 0%\n"
            " 2  198.18.2.2  4.500 ms !X  *  4.100 ms   loss 33%\n"
            " 3  198.18.3.9  6.500 ms  198.18.3.2  6.250 ms   loss 0%"
            "   2 addresses: 198.18.3.9 (run 2), 198.18.3.2 (run 3)\n"
            " 4  198.18.5.2  8.750 ms  8.500 ms   loss 0%\n");
}

TEST(ExtensionsText, EachObjectInBrackets) {
  auto ip = [](std::string_view s) { return *IPAddr::Parse(s); };
  struct Case {
    std::string_view name;
    ICMPExtensions ext;
    std::string want;
  };
  // The groups come out as MPLS, interfaces, then other objects. A name hides the index, so lk3
  // with index 3 shows no "ifindex", and parts that are not set leave no gap. The label {3, 5,
  // true, 255} reads 3/5/1/255, its flag written as 1. A structure that is absent and one that
  // holds no objects both give empty text.
  const Case cases[] = {
      {"none", {}, ""},
      {"interface",
       {.Present = true,
        .Interfaces = {{InterfaceRole::kIncoming, 3, ip("198.18.3.2"), "lk3", 1500}}},
       "[in lk3 198.18.3.2 mtu 1500]"},
      {"interface without a name, mapped address",
       {.Present = true,
        .Interfaces = {{InterfaceRole::kOutgoing, 7, ip("::ffff:198.18.4.1"), std::nullopt,
                        std::nullopt},
                       {InterfaceRole::kSubIP, std::nullopt, {}, std::nullopt, 9000},
                       {InterfaceRole::kNextHop, std::nullopt, ip("2001:db8:4::2"), std::nullopt,
                        std::nullopt}}},
       "[out ifindex 7 198.18.4.1] [sub mtu 9000] [nexthop 2001:db8:4::2]"},
      {"MPLS stack, then interface, then other",
       {.Present = true,
        .MPLS = {{16005, 0, false, 1}, {3, 5, true, 255}},
        .Interfaces = {{InterfaceRole::kIncoming, 2, {}, "eth0", std::nullopt}},
        .Other = {{9, 3, 12}}},
       "[MPLS 16005/0/0/1 3/5/1/255] [in eth0] [object 9/3 length 12]"},
      {"bad checksum", {.Present = true, .ChecksumValid = false}, "[extensions: bad checksum]"},
      {"structure without objects", {.Present = true}, ""},
  };
  for (const Case& c : cases) {
    // All cases share one assertion, so the name tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtensionsText(c.ext), c.want);
  }
}

// Asked for, what a hop's answer said follows its address, and is said again within a
// line only when a later answer says something else; not asked for, the text is unchanged.
TEST(ToText, ExtensionsAfterTheAddressWhenAsked) {
  Results r = document();
  const ICMPExtensions lk2{
      .Present = true,
      .Interfaces = {{InterfaceRole::kIncoming, 2, *IPAddr::Parse("198.18.2.2"), "lk2", 1500}}};
  const ICMPExtensions label{.Present = true, .MPLS = {{16005, 0, true, 1}}};
  auto& runs = *r.Traceroute.Runs;
  (*runs[0].Hops)[1]->Extensions = lk2;
  (*runs[2].Hops)[1]->Extensions = lk2;
  (*runs[0].Hops)[2]->Extensions = label;
  (*runs[1].Hops)[2]->Extensions = label;
  (*runs[1].Hops)[0]->Extensions = label;
  // The extensions are in the document by now, so equality with kGolden shows that the option
  // alone decides whether they are printed.
  EXPECT_EQ(ToText(r, {.Color = false}), kGolden);
  EXPECT_EQ(ToText(r, {.Color = false, .ICMPExtensions = true}),
            "traceroute to target.trv.test (198.18.5.2), udp port 33434, 3 runs\n"
            " 1  r1.trv.test (198.18.1.2)  2.028 ms [MPLS 16005/0/1/1]  2.500 ms  2.250 ms"
            "   loss 0%\n"
            " 2  198.18.2.2 [in lk2 198.18.2.2 mtu 1500]  4.100 ms  *  4.500 ms !X   loss 33%\n"
            " 3  198.18.3.2 [MPLS 16005/0/1/1]  6.250 ms  198.18.3.9 [MPLS 16005/0/1/1]  6.500 ms"
            "   loss 0%   2 addresses: 198.18.3.2 (run 1), 198.18.3.9 (run 2)\n"
            " 4  198.18.5.2  8.500 ms  8.750 ms   loss 0%\n"
            "end-to-end: 4 sent, 3 received, 25% loss, rtt min/avg/max 8.500/8.750/9.000 ms, "
            "jitter 0.250 ms\n");
}

// A hop's AS follows its address (and names), before what its extensions said.
TEST(ToText, ASNAfterTheAddress) {
  Results r = document();
  auto& runs = *r.Traceroute.Runs;
  (*runs[0].Hops)[0]->AS = ASInfo{64501, "TRV-R1"};
  (*runs[0].Hops)[2]->AS = ASInfo{64503, ""};
  (*runs[0].Hops)[2]->Extensions = {.Present = true, .MPLS = {{16005, 0, true, 1}}};
  const std::string text = ToText(r, {.Color = false, .ICMPExtensions = true});
  // Only the number is printed, not the name TRV-R1. The other runs' hops at TTL 1 have no AS,
  // which does not show because their address is the one already written.
  EXPECT_NE(text.find(" 1  r1.trv.test (198.18.1.2) [AS64501]  2.028 ms  2.500 ms"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" 3  198.18.3.2 [AS64503] [MPLS 16005/0/1/1]  6.250 ms  198.18.3.9  6.500"),
            std::string::npos)
      << text;
}

TEST(ToText, ColourOnlyWhenAsked) {
  const std::string plain = ToText(document(), {.Color = false});
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const std::string colored = ToText(document(), {.Color = true});
  EXPECT_NE(colored.find("\x1b[33m*\x1b[0m"), std::string::npos);           // the silent probe
  EXPECT_NE(colored.find("\x1b[31m33%\x1b[0m"), std::string::npos);         // a loss
  EXPECT_NE(colored.find("\x1b[32m198.18.5.2\x1b[0m"), std::string::npos);  // the destination
  // Colour codes are all that differs from the plain text.
  std::string stripped;
  for (size_t i = 0; i < colored.size(); ++i) {
    if (colored[i] == '\x1b') {
      // Moves to the 'm' that closes the colour code, and the loop's own step then passes it. This
      // counts on each escape in the text being such a code.
      i = colored.find('m', i);
      continue;
    }
    stripped += colored[i];
  }
  EXPECT_EQ(stripped, plain);
}

// The fixed time of 1.5 matters to the mark test, which looks for the mark right after "1.500 ms
// ".
HopPtr unreachable(int ttl, std::string_view addr, uint8_t type, uint8_t code) {
  HopPtr h = hop(ttl, addr, 1.5);
  h->ICMP = true;
  h->ICMPType = type;
  h->ICMPCode = code;
  return h;
}

// The line of one hop answered with an ICMP message of this type and code.
std::string hopLine(std::string_view addr, uint8_t type, uint8_t code) {
  Results r;
  r.Protocol = "udp";
  r.Traceroute.Runs = std::vector<TracerouteRun>{runOf(addr, {unreachable(1, addr, type, code)})};
  const std::string text = ToText(r, {});
  // Without a public source address the heading is a single line, so the hop's line lies between
  // the first newline and the second.
  const size_t start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(ToText, MarksUnreachableAnswersAsTracerouteDoes) {
  struct Case {
    std::string_view addr;
    uint8_t type, code;
    std::string_view mark;  // "" for none
  };
  // The type is read by address family: 3 is marked for IPv4 and 1 for IPv6, so 2001:db8:2::2 with
  // type 3 gets nothing. A code without a letter of its own appears as a number, 16 as !<16>.
  const Case cases[] = {
      {"198.18.2.2", 3, 0, "!N"},      {"198.18.2.2", 3, 6, "!N"},
      {"198.18.2.2", 3, 1, "!H"},      {"198.18.2.2", 3, 7, "!H"},
      {"198.18.2.2", 3, 2, "!P"},      {"198.18.2.2", 3, 3, ""},
      {"198.18.2.2", 3, 4, "!F"},      {"198.18.2.2", 3, 5, "!S"},
      {"198.18.2.2", 3, 9, "!X"},      {"198.18.2.2", 3, 10, "!X"},
      {"198.18.2.2", 3, 13, "!X"},     {"198.18.2.2", 3, 14, "!V"},
      {"198.18.2.2", 3, 15, "!C"},     {"198.18.2.2", 3, 16, "!<16>"},
      {"198.18.2.2", 11, 0, ""},       {"198.18.2.2", 0, 0, ""},
      {"2001:db8:2::2", 1, 0, "!N"},   {"2001:db8:2::2", 1, 1, "!X"},
      {"2001:db8:2::2", 1, 3, "!H"},   {"2001:db8:2::2", 1, 4, ""},
      {"2001:db8:2::2", 1, 5, "!<5>"}, {"2001:db8:2::2", 3, 0, ""},
      {"2001:db8:2::2", 129, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.addr << " " << int(c.type) << "/" << int(c.code));
    const std::string line = hopLine(c.addr, c.type, c.code);
    if (c.mark.empty()) {
      // Nothing else in the line contains '!', so its absence means that there is no mark.
      EXPECT_EQ(line.find('!'), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find(std::string("1.500 ms ") + std::string(c.mark)), std::string::npos)
          << line;
    }
  }
}

// Behind a prohibiting router every later probe is refused by that same router: the view
// ends at the first TTL whose answers all close the path, and not before.
TEST(ToText, EndsWhereEveryAnswerClosesThePath) {
  Results r;
  r.Protocol = "udp";
  r.Destination.Hostname = "198.18.5.2";
  r.Destination.Port = 33434;
  // A run with an ordinary answer at TTL 1 and refusals from one router at TTLs 2 to 5. `lost` is
  // the TTL left silent, and 0 matches none of them.
  auto prohibited = [](int lost) {
    std::vector<HopPtr> hops{hop(1, "198.18.1.2", 1.0)};
    for (int ttl = 2; ttl <= 5; ++ttl) {
      hops.push_back(ttl == lost ? hop(ttl) : unreachable(ttl, "198.18.2.2", 3, 13));
    }
    return runOf("198.18.5.2", hops);
  };
  r.Traceroute.Runs = std::vector<TracerouteRun>{prohibited(0), prohibited(2)};
  r.Normalize();
  // At TTL 2 one run is marked and the other silent. Silent probes do not count against closing
  // the path, so one mark out of one answer ends the view, although both runs have hops up to TTL
  // 5. No end-to-end line follows, as no such probes were set.
  EXPECT_EQ(ToText(r, {}),
            "traceroute to 198.18.5.2 (198.18.5.2), udp port 33434, 2 runs\n"
            " 1  198.18.1.2  1.000 ms  1.000 ms   loss 0%\n"
            " 2  198.18.2.2  1.500 ms !X  *   loss 50%\n");
}

TEST(ToText, IcmpWithoutPortAndNothingFound) {
  Results r;
  r.Protocol = "icmp";
  r.Destination.Hostname = "2001:db8:5::2";
  r.Traceroute.Runs = std::vector<TracerouteRun>{runOf("2001:db8:5::2", {hop(1), hop(2)})};
  r.Normalize();
  // runOf gave the run a port, yet the heading shows none: the protocol decides that. Silence does
  // not close the path either, so TTL 2 is still printed after a TTL without answers.
  EXPECT_EQ(ToText(r, {}),
            "traceroute to 2001:db8:5::2 (2001:db8:5::2), icmp, 1 run\n"
            " 1  *   loss 100%\n"
            " 2  *   loss 100%\n");
}

// A prefer_sack request whose target does not permit SACK traced with SYN: the heading
// says so, and the JSON document (which has no place for it) stays as it is.
TEST(ToText, TheHeadingNamesAFallback) {
  Results r;
  r.Protocol = "tcp";
  r.Destination.Hostname = "198.18.5.2";
  r.Destination.Port = 443;
  TracerouteRun run = runOf("198.18.5.2", {hop(1, "198.18.5.2", 1.0, true)});
  // Without this the heading would show the 33434 that runOf sets, since the run's port goes
  // before the request's.
  run.Destination.Port = 443;
  run.Fallback = "syn";
  r.Traceroute.Runs = std::vector<TracerouteRun>{run};
  r.Normalize();
  // Copied after Normalize so that the two documents differ in Fallback alone. The runs are held
  // by value, so clearing it in the copy leaves `r` as it was.
  Results plain = r;
  (*plain.Traceroute.Runs)[0].Fallback.clear();
  EXPECT_EQ(TextHeading(r),
            "traceroute to 198.18.5.2 (198.18.5.2), tcp port 443, 1 run, fell back to syn\n");
  EXPECT_EQ(TextHeading(plain), "traceroute to 198.18.5.2 (198.18.5.2), tcp port 443, 1 run\n");
  auto withNote = ToJSON(r, false);
  auto without = ToJSON(plain, false);
  // Both results are dereferenced next, so a failure has to stop the test here.
  ASSERT_TRUE(withNote && without);
  EXPECT_EQ(*withNote, *without);
}

}  // namespace
}  // namespace trelvik::result
