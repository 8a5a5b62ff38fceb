// The program as an ordinary user in the lab: nobody, no capabilities. With --unprivileged
// ICMP (ping sockets) and UDP (an ordinary socket) find every hop over both families;
// without it the raw sockets are refused with the three ways out.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace trelvik::cmd {
namespace {

std::string labEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  return v ? v : "";
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program with `args` as nobody without capabilities (setpriv), for at most 60 s.
Outcome runAsNobody(const std::filesystem::path& program, const std::string& args) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto out = dir / fmt::format("trv-unpriv-{}.out", ::getpid());
  const auto err = dir / fmt::format("trv-unpriv-{}.err", ::getpid());
  const std::string cmd = fmt::format(
      "timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "
      "--bounding-set=-all '{}' {} >'{}' 2>'{}'",
      program.string(), args, out.string(), err.string());
  Outcome o;
  o.status = std::system(cmd.c_str());
  o.out = slurp(out);
  o.err = slurp(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return o;
}

TEST(CmdLab, AnOrdinaryUserTracesWithUnprivilegedAndIsToldTheWaysWithout) {
  if (labEnv("TRV_LAB_TARGET4").empty()) GTEST_SKIP() << "not inside the lab";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
  const std::filesystem::path program =
      std::filesystem::canonical("/proc/self/exe").parent_path() / "trelvik-traceroute";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  // Ping sockets are open to the groups of this namespace's ping_group_range: every one.
  {
    std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
    range << "0 2147483647\n";
  }
  const int hops = std::atoi(labEnv("TRV_LAB_HOPS").c_str());
  for (const std::string proto : {"icmp", "udp"}) {
    for (const std::string fam : {"4", "6"}) {
      SCOPED_TRACE(proto + " over IPv" + fam);
      const Outcome o =
          runAsNobody(program, fmt::format("--unprivileged -P {} -q 1 -Q 2 -m 8 --timeout 1000 {}",
                                           proto, labEnv("TRV_LAB_TARGET" + fam)));
      ASSERT_EQ(o.status, 0) << o.err;
      const nlohmann::json doc = nlohmann::json::parse(o.out);
      const auto& run = doc["traceroute"]["runs"][0];
      ASSERT_EQ(run["hops"].size(), static_cast<size_t>(hops)) << o.out;
      for (int k = 1; k <= hops; ++k) {
        EXPECT_EQ(run["hops"][k - 1]["ip_address"], labEnv(fmt::format("TRV_LAB_HOP{}_{}", k, fam)))
            << "TTL " << k;
      }
      EXPECT_EQ(doc["e2e_probe"]["packets_received"], 2) << o.out;
    }
  }
  const Outcome refused =
      runAsNobody(program, fmt::format("-P icmp -q 1 -Q 0 {}", labEnv("TRV_LAB_TARGET4")));
  EXPECT_NE(refused.status, 0);
  for (const char* way : {"run as root", "setcap cap_net_raw+ep", "--unprivileged"}) {
    EXPECT_NE(refused.err.find(way), std::string::npos) << way << "\n" << refused.err;
  }
}

}  // namespace
}  // namespace trelvik::cmd
