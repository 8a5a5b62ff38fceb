/*
 * Checks IPAddr and AddrPort with tables of input and expected result, and against independent
 * references: the C library's inet_pton and inet_ntop, and the kernel's own bind and getsockname.
 * The tests share two helpers but no state, so they can run in any order. The address tests go
 * from text to bytes, classes, order and hash; the AddrPort tests then add ports, brackets and the
 * conversion to and from sockaddr. Text forms and error messages are compared whole, so a change
 * of wording in either class must be matched in the tables here.
 */
#include "base/ip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <unordered_set>

namespace trelvik {
namespace {

// Records a failure but goes on with an unset address, because a fatal ASSERT cannot be used in a
// function that returns a value. The error text is streamed only when the check fails, so error()
// is not read on a good parse.
IPAddr mustParse(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s << ": " << a.error().Message();
  return a.value_or(IPAddr());
}

// The address bytes the C library's parser gives, the independent reference.
std::optional<std::vector<uint8_t>> libcBytes(const std::string& s, int family) {
  // Sixteen bytes hold either family. For AF_INET only the first four are written, so only those
  // are copied out.
  uint8_t buf[16];
  // inet_pton gives 0 for malformed text and -1 for an unknown family; both end up as nullopt.
  if (inet_pton(family, s.c_str(), buf) != 1) return std::nullopt;
  return std::vector<uint8_t>(buf, buf + (family == AF_INET ? 4 : 16));
}

TEST(IPAddr, ParseValid) {
  struct Case {
    const char* in;
    int family;  // 4 or 6
    // What String() must give, which differs from the input where that has upper-case hex, leading
    // zeros or a longer spelling.
    const char* text;
    const char* zone;
  } cases[] = {
      {"0.0.0.0", 4, "0.0.0.0", ""},
      {"192.0.2.1", 4, "192.0.2.1", ""},
      {"255.255.255.255", 4, "255.255.255.255", ""},
      {"10.0.0.10", 4, "10.0.0.10", ""},
      {"::", 6, "::", ""},
      {"::1", 6, "::1", ""},
      {"1::", 6, "1::", ""},
      {"2001:db8::1", 6, "2001:db8::1", ""},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", 6, "2001:db8::1", ""},
      {"1:2:3:4:5:6:7::", 6, "1:2:3:4:5:6:7:0", ""},
      {"::2:3:4:5:6:7:8", 6, "0:2:3:4:5:6:7:8", ""},
      {"fe80::1%eth0", 6, "fe80::1%eth0", "eth0"},
      {"fe80::1%2", 6, "fe80::1%2", "2"},
      {"::%lo", 6, "::%lo", "lo"},
      {"::ffff:192.0.2.1", 6, "::ffff:192.0.2.1", ""},
      {"::FFFF:c000:0201", 6, "::ffff:192.0.2.1", ""},
      {"::ffff:1.2.3.4%eth1", 6, "::ffff:1.2.3.4%eth1", "eth1"},
      {"1:2:3:4:5:6:1.2.3.4", 6, "1:2:3:4:5:6:102:304", ""},
      {"::1.2.3.4", 6, "::102:304", ""},
      {"1::5:1.2.3.4", 6, "1::5:102:304", ""},
  };
  for (const auto& c : cases) {
    // Adds the input to every failure reported in this pass, including one from inside mustParse.
    SCOPED_TRACE(c.in);
    auto a = IPAddr::Parse(c.in);
    // Fatal, because the lines below dereference the result. It leaves the whole test, so later
    // rows are not tried after a failure.
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_TRUE(a->IsValid());
    EXPECT_EQ(a->Is4(), c.family == 4);
    EXPECT_EQ(a->Is6(), c.family == 6);
    EXPECT_EQ(a->String(), c.text);
    EXPECT_EQ(a->Zone(), c.zone);
    // The bytes agree with the C library's parser (which knows no zones).
    std::string bare(c.in);
    // Cuts the zone: "fe80::1%eth0" becomes "fe80::1". Without a '%', find gives npos and substr
    // keeps the whole string.
    bare = bare.substr(0, bare.find('%'));
    auto want = libcBytes(bare, c.family == 4 ? AF_INET : AF_INET6);
    ASSERT_TRUE(want.has_value());
    auto got = a->AsSlice();
    // Comparing as vectors checks the length too: 4 bytes for IPv4, 16 for IPv6.
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), *want);
    // The text form reads back as the same address.
    EXPECT_EQ(mustParse(a->String()), *a);
  }
}

// The messages quote the whole input and, where a position matters, the unread rest after "at".
// For "1..2.3" that rest is ".2.3", starting at the second dot, where a digit was due. The last
// row expects a newline in the input to show up as a backslash and an "n", since the raw string
// literal does not turn them into one character.
TEST(IPAddr, ParseInvalid) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"1234", R"(ParseAddr("1234"): unable to parse IP)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1.2.3.4000", R"(ParseAddr("1.2.3.4000"): IPv4 field has value >255)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.-4", R"(ParseAddr("1.2.3.-4"): unexpected character (at "-4"))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"example.com", R"(ParseAddr("example.com"): unexpected character (at "example.com"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::1",
       R"(ParseAddr("12345::1"): each group must have 4 or less digits (at "12345::1"))"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4::5:6:7:8",
       R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:7:8::",
       R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {":1",
       R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"1:g::",
       R"(ParseAddr("1:g::"): each colon-separated field must have at least one digit (at "g::"))"},
      {"1:2 ", R"(ParseAddr("1:2 "): unexpected character, want colon (at " "))"},
      {"1:2:3:1.2.3.4",
       R"(ParseAddr("1:2:3:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"::1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("::1:2:3:4:5:6:7:1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
      {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
      {"::ffff:01.2.3.4",
       R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"::ffff:1.2.3.256%x", R"(ParseAddr("::ffff:1.2.3.256%x"): IPv4 field has value >255)"},
      {"1.2.3.4\n", R"(ParseAddr("1.2.3.4\n"): unexpected character (at "\n"))"},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    // The value is dereferenced only when the check fails, which is just when there is one.
    ASSERT_FALSE(a.has_value()) << c.in << " parsed as " << a->String();
    EXPECT_EQ(a.error().Message(), c.err);
  }
}

// Pins the one text form of each address: lower-case hex, no leading zeros, and "::" for the
// longest run of at least two zero groups. In "1:0:0:2:0:0:0:3" the runs have two and three
// groups, so the second is shortened, giving "1:0:0:2::3". The last two rows differ in one bit of
// the sixth group: ffff brings the dotted tail, fffe stays in hex.
TEST(IPAddr, Rfc5952Text) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:DB8:0:0:0:0:AAAA:0001", "2001:db8::aaaa:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"0:0:1:0:0:0:0:1", "0:0:1::1"},
      {"0:0:0:0:0:ffff:0:0", "::ffff:0.0.0.0"},
      {"0:0:0:0:0:fffe:102:304", "::fffe:102:304"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustParse(c.in).String(), c.want) << c.in;
  // An unset address prints a fixed text, not an empty string.
  EXPECT_EQ(IPAddr().String(), "invalid IP");
}

// Random addresses rich in zero runs, printed by us and by the C library. glibc writes
// ::a.b.c.d for addresses whose first 96 bits are zero; those are left out.
TEST(IPAddr, TextAgreesWithLibc) {
  // The fixed seed gives the same addresses on each run, so a failure can be repeated. The
  // standard fixes the output of mt19937 but not that of its distributions, which is a reason to
  // keep the plain modulo below.
  std::mt19937 rng(5952);
  // Half the entries are zero, which makes runs of zero groups common, and 0x0f00 must print as
  // "f00". With no 0xffff in the pool, mapped addresses do not occur here.
  const uint16_t pool[] = {0, 0, 0, 1, 0xabcd, 0x0f00};
  int compared = 0;
  for (int n = 0; n < 3000; ++n) {
    std::array<uint8_t, 16> b;
    for (size_t g = 0; g < 8; ++g) {
      uint16_t v = pool[rng() % std::size(pool)];
      // High byte first, as in network order: 0xabcd is stored as ab, cd.
      b[2 * g] = static_cast<uint8_t>(v >> 8);
      b[2 * g + 1] = static_cast<uint8_t>(v);
    }
    if (std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; })) continue;
    char want[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), want, sizeof want), nullptr);
    IPAddr a = IPAddr::From16(b);
    // Fatal, so that one formatting error does not report itself for thousands of addresses.
    ASSERT_EQ(a.String(), want);
    ASSERT_EQ(mustParse(want), a);
    ++compared;
  }
  // The filter drops an address when its first six groups are all zero, a chance of one in 64, so
  // about 2950 of the 3000 should remain. The floor catches a change that makes the loop skip most
  // of its work.
  EXPECT_GT(compared, 2000);
}

// Follows one IPv4 address through its byte forms. As16 widens it to the mapped form, but From16
// on those bytes gives an IPv6 address, so going through 16 bytes does not keep the family unless
// Unmap is called after.
TEST(IPAddr, ByteForms) {
  const std::array<uint8_t, 4> v4 = {192, 0, 2, 1};
  const std::array<uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  const std::array<uint8_t, 16> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

  IPAddr a4 = IPAddr::From4(v4);
  EXPECT_EQ(a4, IPAddr::V4(192, 0, 2, 1));
  // ranges::equal also compares lengths, so this shows that the slice of an IPv4 address has 4
  // bytes, not 16.
  EXPECT_TRUE(std::ranges::equal(a4.AsSlice(), v4));
  EXPECT_EQ(a4.As16(), mapped);
  EXPECT_EQ(a4.As4(), v4);

  IPAddr am = IPAddr::From16(mapped);
  EXPECT_TRUE(am.Is6());
  EXPECT_TRUE(am.Is4In6());
  // Both give the same As4 and As16 bytes, yet they differ, because the family is part of the
  // value.
  EXPECT_NE(am, a4);
  EXPECT_TRUE(std::ranges::equal(am.AsSlice(), mapped));
  EXPECT_EQ(am.As4(), v4);

  IPAddr a6 = IPAddr::From16(v6);
  EXPECT_FALSE(a6.Is4In6());
  EXPECT_EQ(a6.As16(), v6);
  EXPECT_EQ(a6.As4(), (std::array<uint8_t, 4>{}));

  EXPECT_EQ(IPAddr::FromSlice(v4), a4);
  EXPECT_EQ(IPAddr::FromSlice(mapped), am);  // not unmapped
  EXPECT_EQ(IPAddr::FromSlice(v6), a6);
  // The length alone picks the family, so anything but 4 or 16 bytes is refused. The values tried
  // are zero and the neighbours of both lengths.
  for (size_t len : {0u, 3u, 5u, 15u, 17u}) {
    std::vector<uint8_t> b(len, 1);
    EXPECT_EQ(IPAddr::FromSlice(b), std::nullopt) << len;
  }

  // The default value belongs to neither family and has no bytes of its own.
  IPAddr unset;
  EXPECT_FALSE(unset.IsValid());
  EXPECT_FALSE(unset.Is4());
  EXPECT_FALSE(unset.Is6());
  EXPECT_TRUE(unset.AsSlice().empty());
  // The same sixteen zero bytes as for "::", so code that keeps only As16 loses the difference
  // between unset and "::".
  EXPECT_EQ(unset.As16(), (std::array<uint8_t, 16>{}));
}

// Only the mapped addresses in the first two rows change. The others must come back as they were:
// plain IPv4, the near miss fffe, the zoned link-local address with its zone, and the unset
// address.
TEST(IPAddr, Unmap) {
  struct Case {
    IPAddr in;
    IPAddr want;
  } cases[] = {
      {mustParse("::ffff:192.0.2.1"), IPAddr::V4(192, 0, 2, 1)},
      {mustParse("::ffff:10.0.0.1%eth0"), IPAddr::V4(10, 0, 0, 1)},  // the zone goes
      {IPAddr::V4(192, 0, 2, 1), IPAddr::V4(192, 0, 2, 1)},
      {mustParse("::fffe:c000:201"), mustParse("::fffe:c000:201")},
      {mustParse("::192.0.2.1"), mustParse("::192.0.2.1")},  // IPv4-compatible is not mapped
      {mustParse("fe80::1%eth0"), mustParse("fe80::1%eth0")},
      {IPAddr(), IPAddr()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.Unmap(), c.want) << c.in.String();
}

// The rows sit on both sides of the range limits. In 172.x the second octet is private from 16 to
// 31, so 15 and 32 are not; fc00 and fd00 are private, fe00 is not. All of 127.x is loopback, but
// in IPv6 only ::1. A mapped address is judged by the IPv4 address inside it.
TEST(IPAddr, Classes) {
  struct Case {
    const char* in;
    bool loopback;
    bool priv;
  } cases[] = {
      {"10.0.0.1", false, true},
      {"10.255.255.255", false, true},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"172.15.255.255", false, false},
      {"172.32.0.1", false, false},
      {"192.168.0.1", false, true},
      {"192.169.0.1", false, false},
      {"100.64.0.1", false, false},
      {"169.254.1.1", false, false},
      {"127.0.0.1", true, false},
      {"127.255.0.9", true, false},
      {"128.0.0.1", false, false},
      {"8.8.8.8", false, false},
      {"::1", true, false},
      {"::2", false, false},
      {"::", false, false},
      {"fc00::1", false, true},
      {"fd00::1", false, true},
      {"fe00::1", false, false},
      {"fe80::1", false, false},
      {"2001:db8::1", false, false},
      {"::ffff:192.168.1.1", false, true},
      {"::ffff:127.0.0.1", true, false},
      {"::ffff:8.8.8.8", false, false},
  };
  for (const auto& c : cases) {
    IPAddr a = mustParse(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.in;
  }
  // An unset address belongs to no class, so a false answer does not show that the address is
  // valid.
  EXPECT_FALSE(IPAddr().IsLoopback());
  EXPECT_FALSE(IPAddr().IsPrivate());
}

TEST(IPAddr, OrderAndHash) {
  // Ascending: unset, IPv4 by bytes, IPv6 by bytes then zone.
  const std::vector<IPAddr> sorted = {
      IPAddr(),
      mustParse("0.0.0.0"),
      mustParse("1.2.3.4"),
      mustParse("255.255.255.255"),
      mustParse("::"),
      mustParse("::1"),
      mustParse("::ffff:1.2.3.4"),
      mustParse("fe80::1"),
      mustParse("fe80::1%eth0"),
      mustParse("fe80::1%eth1"),
  };
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      EXPECT_EQ(sorted[i] < sorted[j], i < j) << sorted[i].String() << " " << sorted[j].String();
      EXPECT_EQ(sorted[i] == sorted[j], i == j) << sorted[i].String() << " " << sorted[j].String();
    }
  }
  std::unordered_set<IPAddr> set(sorted.begin(), sorted.end());
  // No two entries may count as equal. Hash collisions would not change the size, so this tests
  // equality rather than the quality of the hash.
  EXPECT_EQ(set.size(), sorted.size());
  // Another spelling of a stored address must be found, so hash and equality have to work on the
  // parsed value and the zone, not on the input text.
  EXPECT_TRUE(set.contains(mustParse("FE80::0001%eth0")));
  EXPECT_FALSE(set.contains(mustParse("fe80::1%eth2")));
  // Equal values must have equal hashes, or lookups in unordered containers would miss them.
  EXPECT_EQ(std::hash<IPAddr>{}(mustParse("::1")), std::hash<IPAddr>{}(mustParse("0::0:1")));

  // The port is part of the key: one address with two ports makes two entries.
  std::unordered_set<AddrPort> ports = {AddrPort(mustParse("::1"), 80),
                                        AddrPort(mustParse("::1"), 81)};
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_TRUE(ports.contains(AddrPort(mustParse("::1"), 81)));
  EXPECT_LT(AddrPort(mustParse("1.2.3.4"), 99), AddrPort(mustParse("1.2.3.5"), 1));
  // The fmt output is the String() form, with brackets around an IPv6 address only when a port
  // follows.
  EXPECT_EQ(fmt::format("{} {}", mustParse("::1"), AddrPort(mustParse("::1"), 7)), "::1 [::1]:7");
}

TEST(AddrPort, Text) {
  struct Case {
    const char* in;
    const char* addr;  // the address part as String() writes it
    uint16_t port;
    const char* text;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", 80, "1.2.3.4:80"},
      {"0.0.0.0:0", "0.0.0.0", 0, "0.0.0.0:0"},
      {"192.0.2.1:65535", "192.0.2.1", 65535, "192.0.2.1:65535"},
      {"[::1]:443", "::1", 443, "[::1]:443"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80, "[fe80::1%eth0]:80"},
      {"[::ffff:1.2.3.4]:53", "::ffff:1.2.3.4", 53, "[::ffff:1.2.3.4]:53"},
      {"[2001:DB8:0:0::1]:8080", "2001:db8::1", 8080, "[2001:db8::1]:8080"},
      {"1.2.3.4:080", "1.2.3.4", 80, "1.2.3.4:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ap = AddrPort::Parse(c.in);
    ASSERT_TRUE(ap.has_value()) << ap.error().Message();
    EXPECT_EQ(ap->Addr().String(), c.addr);
    EXPECT_EQ(ap->Port(), c.port);
    EXPECT_EQ(ap->String(), c.text);
    // If the printed text did not parse, the unset AddrPort would stand in and the comparison
    // would report it.
    EXPECT_EQ(AddrPort::Parse(ap->String()).value_or(AddrPort()), *ap);
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_FALSE(AddrPort().IsValid());
}

// When the address part is at fault, the message of IPAddr::Parse is nested after the
// ParseAddrPort prefix. Ports must be plain digits up to 65535, so 65536 is refused just above the
// limit, and "+80" and "-1" for their signs.
TEST(AddrPort, ParseInvalid) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"1.2.3.4", R"(ParseAddrPort("1.2.3.4"): not an ip:port)"},
      {":80", R"(ParseAddrPort(":80"): no IP)"},
      {"1.2.3.4:", R"(ParseAddrPort("1.2.3.4:"): no port)"},
      {"[::1:80", R"(ParseAddrPort("[::1:80"): missing ])"},
      {"[:80", R"(ParseAddrPort("[:80"): missing ])"},
      {"1.2.3.4:65536", R"(ParseAddrPort("1.2.3.4:65536"): invalid port "65536")"},
      {"1.2.3.4:-1", R"(ParseAddrPort("1.2.3.4:-1"): invalid port "-1")"},
      {"1.2.3.4:8x", R"(ParseAddrPort("1.2.3.4:8x"): invalid port "8x")"},
      {"1.2.3.4:+80", R"(ParseAddrPort("1.2.3.4:+80"): invalid port "+80")"},
      {"::1:80",
       R"(ParseAddrPort("::1:80"): IPv6 addresses must be surrounded by square brackets)"},
      {"[1.2.3.4]:80",
       R"(ParseAddrPort("[1.2.3.4]:80"): square brackets can only be used with IPv6 addresses)"},
      {"1.2.3:80", R"(ParseAddrPort("1.2.3:80"): ParseAddr("1.2.3"): IPv4 address too short)"},
      {"[::1%]:80",
       R"(ParseAddrPort("[::1%]:80"): ParseAddr("::1%"): zone must be a non-empty string)"},
  };
  for (const auto& c : cases) {
    auto ap = AddrPort::Parse(c.in);
    ASSERT_FALSE(ap.has_value()) << c.in << " parsed as " << ap->String();
    EXPECT_EQ(ap.error().Message(), c.err);
  }
}

TEST(AddrPort, SockaddrRoundTrip) {
  std::string lo = "lo";
  // Gives 0 when there is no such interface. That is checked only after the table, whose rows do
  // not depend on it.
  unsigned loIndex = if_nametoindex(lo.c_str());
  struct Case {
    const char* in;
    int family;
    uint32_t scope;      // expected sin6_scope_id
    const char* backTo;  // String() of the value read back
  } cases[] = {
      {"192.0.2.1:80", AF_INET, 0, "192.0.2.1:80"},
      {"0.0.0.0:0", AF_INET, 0, "0.0.0.0:0"},
      {"[2001:db8::1]:65535", AF_INET6, 0, "[2001:db8::1]:65535"},
      {"[::ffff:192.0.2.1]:53", AF_INET6, 0, "[::ffff:192.0.2.1]:53"},
      // An index no interface has stays a number; an unknown name has no index.
      {"[fe80::1%4000000000]:1", AF_INET6, 4000000000u, "[fe80::1%4000000000]:1"},
      {"[fe80::1%99999999999]:1", AF_INET6, 0, "[fe80::1]:1"},
      {"[fe80::1%nosuchif0]:1", AF_INET6, 0, "[fe80::1]:1"},
  };
  // The scope is 32 bits wide. 4000000000 is below its maximum of 4294967295 and survives as a
  // number; 99999999999 is above it and ends as scope 0, which reads back without a zone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    AddrPort ap = AddrPort::Parse(c.in).value();
    // Large enough and suitably aligned for either family. It starts uninitialised, so the fields
    // checked below have to come from ToSockaddr.
    sockaddr_storage ss;
    socklen_t len = ap.ToSockaddr(ss);
    // Fatal, because the family decides which struct the storage is read as.
    ASSERT_EQ(ss.ss_family, c.family);
    if (c.family == AF_INET) {
      // The length must be that of the family's own struct, not of sockaddr_storage.
      ASSERT_EQ(len, sizeof(sockaddr_in));
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
      // The port is held in network byte order: 80 is the bytes 00 50, which ntohs turns back into
      // 80. The scope id further down is in host order and is compared directly.
      EXPECT_EQ(ntohs(sin->sin_port), ap.Port());
      char text[INET_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text), nullptr);
      EXPECT_EQ(ap.Addr().String(), text);
    } else {
      ASSERT_EQ(len, sizeof(sockaddr_in6));
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      EXPECT_EQ(ntohs(sin6->sin6_port), ap.Port());
      EXPECT_EQ(sin6->sin6_scope_id, c.scope);
      EXPECT_EQ(0, std::memcmp(&sin6->sin6_addr, ap.Addr().As16().data(), 16));
    }
    auto back = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value());
    // Compared with backTo rather than the input, since a zone that yields no index is lost on the
    // way.
    EXPECT_EQ(back->String(), c.backTo);
  }

  // A zone naming an interface maps to its index and back to its name.
  ASSERT_NE(loIndex, 0u);
  // The name and the number must give the same scope, and both read back as the name: if lo has
  // index 1, "%1" returns as "%lo".
  for (const std::string& zone : {lo, std::to_string(loIndex)}) {
    AddrPort ap(IPAddr::Parse("fe80::1%" + zone).value(), 9);
    sockaddr_storage ss;
    socklen_t len = ap.ToSockaddr(ss);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_scope_id, loIndex) << zone;
    auto back = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Addr().Zone(), lo);
  }
}

// An unset AddrPort produces length 0, and FromSockaddr gives nullopt for null, for a length too
// short for the family, and for a family other than the two IP ones.
TEST(AddrPort, SockaddrRejects) {
  sockaddr_storage ss;
  EXPECT_EQ(AddrPort().ToSockaddr(ss), 0u);

  AddrPort v4(IPAddr::V4(192, 0, 2, 1), 1);
  socklen_t len = v4.ToSockaddr(ss);
  // Points at ss itself, so it also sees what the later ToSockaddr call and the change of family
  // write there.
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  EXPECT_EQ(AddrPort::FromSockaddr(sa, len - 1), std::nullopt);
  EXPECT_EQ(AddrPort::FromSockaddr(sa, 0), std::nullopt);
  EXPECT_EQ(AddrPort::FromSockaddr(nullptr, len), std::nullopt);

  AddrPort v6(IPAddr::Parse("::1").value(), 1);
  len = v6.ToSockaddr(ss);
  // The length that is enough for IPv4 is too short once the family says IPv6, so the two must be
  // checked together.
  EXPECT_EQ(AddrPort::FromSockaddr(sa, sizeof(sockaddr_in)), std::nullopt);
  EXPECT_TRUE(AddrPort::FromSockaddr(sa, len).has_value());

  // Only the family changes and the length is ample, so the refusal can come from nothing but the
  // family.
  ss.ss_family = AF_UNIX;
  EXPECT_EQ(AddrPort::FromSockaddr(sa, sizeof ss), std::nullopt);
}

// The kernel accepts what ToSockaddr builds and returns what FromSockaddr reads: bind a
// UDP socket on loopback to port 0 and read the chosen port back.
TEST(AddrPort, SockaddrWithKernel) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    IPAddr addr = IPAddr::Parse(host).value();
    int fd = socket(addr.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && errno == EAFNOSUPPORT) continue;  // no IPv6 here
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_storage ss;
    // Port 0 asks the kernel to pick a free port, which avoids clashes with other programs or
    // parallel test runs.
    socklen_t len = AddrPort(addr, 0).ToSockaddr(ss);
    int rc = bind(fd, reinterpret_cast<const sockaddr*>(&ss), len);
    // errno is tested before close, which may overwrite it.
    if (rc != 0 && errno == EADDRNOTAVAIL) {  // ::1 not configured
      close(fd);
      continue;
    }
    ASSERT_EQ(rc, 0) << std::strerror(errno);
    sockaddr_storage got;
    // Goes in as the capacity of the buffer and comes back as the size of the address, the length
    // FromSockaddr needs.
    socklen_t gotLen = sizeof got;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotLen), 0);
    close(fd);
    auto back = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&got), gotLen);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Addr(), addr);
    // The socket was bound with port 0, so a nonzero port must have come from the kernel.
    EXPECT_NE(back->Port(), 0);
  }
}

}  // namespace
}  // namespace trelvik
