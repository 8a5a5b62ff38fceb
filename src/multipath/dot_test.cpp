#include "multipath/dot.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "multipath/graph_testing.h"

namespace trelvik::multipath {
namespace {

// Runs `dot -Tsvg` on `input`: its exit status and what it wrote (standard error too).
std::pair<int, std::string> renderSVG(const std::string& input) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(std::rand());
  const auto in = dir / ("trelvik-dot-in-" + tag);
  const auto out = dir / ("trelvik-dot-out-" + tag);
  std::ofstream(in) << input;
  const std::string cmd = "timeout 30 dot -Tsvg < " + in.string() + " > " + out.string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

bool haveDot() { return access("/usr/bin/dot", X_OK) == 0; }

// Ranks per TTL, the silent node dashed and drawn as "*", the destination with a double
// border, the branching point with its next hops and balancing, links with their flows.
TEST(Dot, Golden) {
  EXPECT_EQ(Dot(testing::SampleGraphs()[5].graph, "udp to target"), R"(digraph multipath {
  label="udp to target";
  labelloc=t;
  rankdir=TB;
  node [shape=box, fontname="monospace"];
  edge [fontname="monospace"];
  subgraph "ttl1" {
    rank=same;
    "t1_10.0.1.1" [label="TTL 1\n10.0.1.1\n0.300 ms, 0% loss\n2 next hops, per-flow"];
  }
  subgraph "ttl2" {
    rank=same;
    "t2_10.0.2.1" [label="TTL 2\n10.0.2.1\n0.600 ms, 0% loss"];
    "t2_10.0.2.2" [label="TTL 2\n10.0.2.2\n0.600 ms, 0% loss"];
  }
  subgraph "ttl3" {
    rank=same;
    "t3_10.0.3.1" [label="TTL 3\n10.0.3.1\n0.900 ms, 0% loss"];
    "t3_silent0" [label="TTL 3\n*", style=dashed];
  }
  subgraph "ttl4" {
    rank=same;
    "t4_10.0.4.2" [label="TTL 4\n10.0.4.2\n1.200 ms, 0% loss", peripheries=2];
  }
  "t1_10.0.1.1" -> "t2_10.0.2.1" [label="2 flows"];
  "t1_10.0.1.1" -> "t2_10.0.2.2" [label="2 flows"];
  "t2_10.0.2.1" -> "t3_10.0.3.1" [label="2 flows"];
  "t2_10.0.2.2" -> "t3_silent0" [label="2 flows", style=dashed];
  "t3_10.0.3.1" -> "t4_10.0.4.2" [label="2 flows"];
  "t3_silent0" -> "t4_10.0.4.2" [label="2 flows"];
}
)");
}

// Whatever the title holds, it stays one quoted string: quotes and backslashes escaped,
// a line break as dot's, other control characters dropped.
TEST(Dot, TitleIsEscaped) {
  const Graph g = testing::SampleGraphs()[0].graph;
  const std::string dot = Dot(g, "to \"x\" \\ y\nz\x01];");
  EXPECT_NE(dot.find("  label=\"to \\\"x\\\" \\\\ y\\nz];\";\n"), std::string::npos) << dot;
  if (!haveDot()) GTEST_SKIP() << "dot is not installed (Debian package graphviz)";
  const auto [status, svg] = renderSVG(dot);
  EXPECT_EQ(status, 0) << svg;
  EXPECT_NE(svg.find("to &quot;x&quot; \\ y"), std::string::npos) << svg;
}

// Graphviz accepts every sample, and its drawing has each node (by its stable name), each
// address and each link.
TEST(Dot, RendersWithGraphviz) {
  if (!haveDot()) GTEST_SKIP() << "dot is not installed (Debian package graphviz)";
  std::vector<testing::Sample> all = testing::SampleGraphs();
  // IPv6 addresses, whose colons a dot identifier may only hold quoted.
  all.push_back({"IPv6 split",
                 {.Nodes = {testing::N(1, "2001:db8:1::2", 0.3, 4, 4),
                            testing::N(2, "2001:db8:2::2", 0.6, 2, 2),
                            testing::N(2, "2001:db8:201::2", 0.6, 2, 1)},
                  .Links = {testing::L(0, 1, {0, 2}, 2), testing::L(0, 2, {1, 3}, 1)},
                  .Branches = {{.Node = 0, .Kind = Balancing::kPerFlow, .NextHops = 2}},
                  .ProbesSent = 8}});
  for (const testing::Sample& s : all) {
    const auto [status, svg] = renderSVG(Dot(s.graph, s.name));
    ASSERT_EQ(status, 0) << s.name << ": " << svg;
    std::map<int, int> silent;
    for (const Node& n : s.graph.Nodes) {
      const std::string id = n.Addr.IsValid() ? "t" + std::to_string(n.TTL) + "_" + n.Addr.String()
                                              : "t" + std::to_string(n.TTL) + "_silent" +
                                                    std::to_string(silent[n.TTL]++);
      EXPECT_NE(svg.find("<title>" + id + "</title>"), std::string::npos) << s.name << ": " << id;
      if (n.Addr.IsValid()) {
        EXPECT_NE(svg.find(">" + n.Addr.String() + "</text>"), std::string::npos)
            << s.name << ": " << n.Addr.String();
      }
    }
    size_t edges = 0;
    for (size_t at = svg.find("class=\"edge\""); at != std::string::npos;
         at = svg.find("class=\"edge\"", at + 1)) {
      ++edges;
    }
    EXPECT_EQ(edges, s.graph.Links.size()) << s.name;
  }
}

}  // namespace
}  // namespace trelvik::multipath
