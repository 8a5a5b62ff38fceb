// The command line against the lab's path, with the real orchestration and drivers:
// standard output is exactly one indented results document that names every hop.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.h"

namespace trelvik::cmd {
namespace {

std::string labEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  return v ? v : "";
}

TEST(CmdLab, PrintsOneIndentedDocumentOfThePath) {
  const std::string target = labEnv("TRV_LAB_TARGET4");
  if (target.empty()) GTEST_SKIP() << "not inside the lab (TRV_LAB_TARGET4 unset)";
  const int hops = std::atoi(labEnv("TRV_LAB_HOPS").c_str());
  ASSERT_GT(hops, 1);

  struct Case {
    std::vector<std::string> flags;
    int port;  // in the document's destination
  };
  const std::vector<Case> cases = {
      {{"-P", "udp"}, 33434},
      {{"-P", "icmp"}, 33434},
      {{"-P", "tcp", "-p", labEnv("TRV_LAB_OPEN_TCP")},
       std::atoi(labEnv("TRV_LAB_OPEN_TCP").c_str())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = {"trelvik-traceroute", "-q",  "2", "-Q", "3", "-m", "8",
                                     "--timeout",          "1000"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(target);
    std::ostringstream out, err;
    Environment env{
        .out = out, .err = err, .errIsTerminal = false, .startDriver = nullptr, .run = nullptr};
    ASSERT_EQ(cmd::Run(args, env), 0) << err.str();
    EXPECT_EQ(err.str(), "");

    const std::string text = out.str();
    // One document, indented by two spaces, one newline after it and nothing else.
    ASSERT_TRUE(text.starts_with("{\n  \"test_run_id\": \"")) << text.substr(0, 80);
    ASSERT_TRUE(text.ends_with("\n}\n"));
    nlohmann::json doc = nlohmann::json::parse(text);  // throws on trailing content

    EXPECT_EQ(doc["destination"]["hostname"], target);
    EXPECT_EQ(doc["destination"]["port"], c.port);
    ASSERT_EQ(doc["traceroute"]["runs"].size(), 2u);
    for (const auto& run : doc["traceroute"]["runs"]) {
      EXPECT_EQ(run["destination"]["ip_address"], target);
      // The path has no loss: every hop up to the target answers from its lab address.
      ASSERT_GE(run["hops"].size(), static_cast<size_t>(hops));
      for (int k = 1; k <= hops; ++k) {
        const auto& hop = run["hops"][k - 1];
        EXPECT_EQ(hop["ttl"], k);
        EXPECT_EQ(hop["ip_address"], labEnv("TRV_LAB_HOP" + std::to_string(k) + "_4")) << k;
        EXPECT_GT(hop["rtt"].get<double>(), 0) << k;
      }
    }
    EXPECT_EQ(doc["traceroute"]["hop_count"]["min"], hops);
    EXPECT_EQ(doc["e2e_probe"]["packets_sent"], 3);
    EXPECT_EQ(doc["e2e_probe"]["rtts"].size(), 3u);
  }
}

}  // namespace
}  // namespace trelvik::cmd
