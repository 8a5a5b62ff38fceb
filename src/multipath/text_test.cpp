/*
 * Checks TextGraph against whole expected texts and against the limits its output lines must keep.
 * kGolden maps a sample's name to its exact text, and the first test walks the sample graphs and
 * looks each one up there, so name and key must match to the character. The second test builds a
 * graph of long IPv6 addresses by hand, compares its text, then sends it together with the samples
 * through a check of every line's width and characters. The last covers a graph without nodes.
 */
#include "multipath/text.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "multipath/graph_testing.h"

namespace trelvik::multipath {
namespace {

using testing::L;
using testing::N;

// The drawing of each sample graph, by its name.
const std::map<std::string, std::string> kGolden = {
    {"straight path",
     R"(multipath: 18 probes, reached 10.0.3.2 at TTL 3
  1  10.0.1.1
     0.250 ms 0% loss
     |
  2  10.0.2.1
     0.500 ms 17% loss
     |
  3  10.0.3.2
     0.750 ms 0% loss
)"},
    {"two-way split rejoining",
     R"(multipath: 54 probes, reached 10.0.4.2 at TTL 4
  1  10.0.1.1
     0.300 ms 0% loss
     2 next hops, per-flow
     |
     +-----------------+
     |                 |
  2  10.0.2.1          10.0.2.2
     0.600 ms 0% loss  0.700 ms 0% loss
     |                 |
     +-----------------+
     |
  3  10.0.3.1
     1.000 ms 0% loss
     |
  4  10.0.4.2
     1.200 ms 0% loss
)"},
    {"three-way split, one branch longer",
     R"(multipath: 70 probes, reached 10.0.5.2 at TTL 4
  1  10.0.1.1
     0.300 ms 0% loss
     3 next hops, per-flow
     |
     +-----------------+-----------------+
     |                 |                 |
  2  10.0.2.1          10.0.2.2          10.0.2.3
     0.600 ms 0% loss  0.600 ms 0% loss  0.600 ms 0% loss
     |                 |                 |
     +-----------------+                 |
     |                                   |
     |                 +-----------------+
     |                 |
  3  10.0.4.1          10.0.3.3
     0.900 ms 0% loss  0.900 ms 0% loss
     |                 |
  4  10.0.5.2          10.0.4.1
     1.200 ms 0% loss  1.200 ms 0% loss
                       |
     +-----------------+
     |
  5  10.0.5.2
     1.500 ms 0% loss
)"},
    {"split that never rejoins",
     R"(multipath: 36 probes, destination not reached, probe budget exhausted
  1  10.0.1.1
     0.300 ms 0% loss
     2 next hops, per-flow
     |
     +------------------+
     |                  |
  2  10.0.2.1           10.0.2.2
     0.600 ms 0% loss   0.600 ms 0% loss
     |                  |
  3  10.0.3.1           10.0.3.2
     0.900 ms 50% loss  0.900 ms 0% loss
)"},
    {"per-packet split",
     R"(multipath: 24 probes, reached 10.0.3.2 at TTL 3
  1  10.0.1.1
     0.300 ms 0% loss
     2 next hops, per-packet
     |
     +-----------------+
     |                 |
  2  10.0.2.1          10.0.2.2
     0.600 ms 0% loss  0.600 ms 0% loss
     |                 |
     +-----------------+
     |
  3  10.0.3.2
     0.900 ms 0% loss
)"},
    {"silent node in a branch",
     R"(multipath: 48 probes, reached 10.0.4.2 at TTL 4
  1  10.0.1.1
     0.300 ms 0% loss
     2 next hops, per-flow
     |
     +-----------------+
     |                 |
  2  10.0.2.1          10.0.2.2
     0.600 ms 0% loss  0.600 ms 0% loss
     |                 |
  3  10.0.3.1          *
     0.900 ms 0% loss
     |                 |
     +-----------------+
     |
  4  10.0.4.2
     1.200 ms 0% loss
)"},
    {"split inside a branch",
     R"(multipath: 40 probes, reached 10.0.4.2 at TTL 4
  1  10.0.1.1
     0.300 ms 0% loss
     2 next hops, per-flow
     |
     +-----------------+
     |                 |
  2  10.0.2.1          10.0.2.2
     0.600 ms 0% loss  0.600 ms 0% loss
     2 next hops, uncertain
     |                 |
     |                 +-----------------+
     |                                   |
     +-----------------+                 |
     |                 |                 |
  3  10.0.3.1          10.0.3.2          10.0.3.3
     0.900 ms 0% loss  0.900 ms 0% loss  0.900 ms 0% loss
     |                 |                 |
     +-----------------+-----------------+
     |
  4  10.0.4.2
     1.200 ms 0% loss
)"},
    {"two routers meshed with two",
     R"(multipath: 24 probes, destination not reached
  1  10.0.1.1  0.300 ms 0% loss
       2 next hops, per-flow
  2  10.0.2.1  0.600 ms 0% loss  from 10.0.1.1
       2 next hops, per-flow
     10.0.2.2  0.600 ms 0% loss  from 10.0.1.1
       2 next hops, per-flow
  3  10.0.3.1  0.900 ms 0% loss  from 10.0.2.1, 10.0.2.2
     10.0.3.2  0.900 ms 0% loss  from 10.0.2.1, 10.0.2.2
)"},
    {"five-way split",
     R"(multipath: 60 probes, reached 10.0.3.2 at TTL 3
  1  10.0.1.1  0.300 ms 0% loss
       5 next hops, per-flow
  2  10.0.2.1  0.600 ms 0% loss  from 10.0.1.1
     10.0.2.2  0.600 ms 0% loss  from 10.0.1.1
     10.0.2.3  0.600 ms 0% loss  from 10.0.1.1
     10.0.2.4  0.600 ms 0% loss  from 10.0.1.1
     10.0.2.5  0.600 ms 0% loss  from 10.0.1.1
  3  10.0.3.2  0.900 ms 5% loss
       from 10.0.2.1, 10.0.2.2, 10.0.2.3, 10.0.2.4, 10.0.2.5
)"},
};

// The samples drive the loop, not the map: a new sample graph needs its entry in kGolden before
// this passes.
TEST(TextGraph, GoldenPerShape) {
  for (const testing::Sample& s : testing::SampleGraphs()) {
    auto golden = kGolden.find(s.name);
    // Must be an ASSERT: it leaves the test on a missing entry, where an EXPECT would go on to
    // dereference the end iterator below.
    ASSERT_NE(golden, kGolden.end()) << s.name;
    // Compares every byte, so spacing and the final newline count. Lane positions follow the
    // widest cell: "0.600 ms 0% loss" is 16 characters and the next lane starts 18 columns on,
    // while the 17 of "0.900 ms 50% loss" move it to 19.
    EXPECT_EQ(TextGraph(s.graph), golden->second) << s.name;
  }
}

// A three-way split of long IPv6 addresses cannot stand side by side in 80 columns: it
// is listed, and every line still fits.
TEST(TextGraph, FitsEightyColumns) {
  // The root takes index 0 in Nodes, which the links and the branch below refer to. The 18 probes
  // are its 9 plus 3 for each of the three next hops.
  Graph v6{.Nodes = {N(1, "2001:db8:ffff:1::1", 0.3, 9, 9)}, .ProbesSent = 18};
  for (int i = 1; i <= 3; ++i) {
    // Each address has 35 characters, so three lanes would need 105 columns before any gap.
    v6.Nodes.push_back(N(2, "2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(i), 12.5, 3, 3));
    // Node i was just pushed behind the root and so sits at index i. Each link carries a flow of
    // its own, 0 to 2.
    v6.Links.push_back(L(0, static_cast<size_t>(i), {static_cast<FlowID>(i - 1)}, 1));
  }
  v6.Branches.push_back({.Node = 0, .Kind = Balancing::kPerFlow, .NextHops = 3});
  // The address column is padded to the longest address, 35, plus two spaces. A "from" on the
  // node's own line would end at column 84 (5 + 35 + 2 + 17 + 2 + 23), so it stands on the next
  // one.
  EXPECT_EQ(TextGraph(v6), R"(multipath: 18 probes, destination not reached
  1  2001:db8:ffff:1::1                   0.300 ms 0% loss
       3 next hops, per-flow
  2  2001:db8:ffff:ffff:ffff:ffff:ffff:1  12.500 ms 0% loss
       from 2001:db8:ffff:1::1
     2001:db8:ffff:ffff:ffff:ffff:ffff:2  12.500 ms 0% loss
       from 2001:db8:ffff:1::1
     2001:db8:ffff:ffff:ffff:ffff:ffff:3  12.500 ms 0% loss
       from 2001:db8:ffff:1::1
)");
  // The samples bring in both the lane drawing and the list, so the limits are checked on either
  // form.
  std::vector<testing::Sample> all = testing::SampleGraphs();
  all.push_back({"IPv6", v6});
  for (const testing::Sample& s : all) {
    std::istringstream in(TextGraph(s.graph));
    std::string line;
    while (std::getline(in, line)) {
      // getline has dropped the newline, so it is not counted. Bytes equal columns here only
      // because the next check admits nothing but printable ASCII.
      EXPECT_LE(line.size(), 80u) << s.name << ": " << line;
      // Also catches tabs and the bytes of multi-byte characters, whether char is signed
      // (negative, below 0x20) or unsigned (above 0x7f).
      for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << s.name << ": " << line;
    }
  }
}

// Probes were sent, yet not even the opening line on the discovery is written: the nodes alone
// decide.
TEST(TextGraph, EmptyWithoutNodes) { EXPECT_EQ(TextGraph(Graph{.ProbesSent = 3}), ""); }

}  // namespace
}  // namespace trelvik::multipath
