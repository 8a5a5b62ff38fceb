// Counts packets leaving the namespace the test runs in (the lab's client) that match one narrow
// iptables rule, in a chain of the test's own that the OUTPUT chain jumps to. For lab tests that
// check when a run stops sending. The chain and the jump are removed when the counter goes. For
// *_lab_test.cpp programs only (needs root and iptables).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace trelvik::testsupport {

class ProbeCounter {
 public:
  // `match`: iptables match arguments, e.g. "-d 198.18.5.2 -p udp --dport 47001".
  explicit ProbeCounter(const std::string& match)
      : chain_(fmt::format("TRV-COUNT-{}-{}", getpid(), next()++)) {
    ok_ = run(fmt::format("iptables -w 10 -N {}", chain_)) &&
          run(fmt::format("iptables -w 10 -A {} {} -j RETURN", chain_, match)) &&
          run(fmt::format("iptables -w 10 -I OUTPUT -j {}", chain_));
  }
  ProbeCounter(const ProbeCounter&) = delete;
  ProbeCounter& operator=(const ProbeCounter&) = delete;
  ~ProbeCounter() {
    run(fmt::format("iptables -w 10 -D OUTPUT -j {}", chain_));
    run(fmt::format("iptables -w 10 -F {}", chain_));
    EXPECT_TRUE(run(fmt::format("iptables -w 10 -X {}", chain_)))
        << "could not remove the counting chain " << chain_;
  }

  bool ok() const { return ok_; }

  // Packets the rule has matched so far; nothing when the counter cannot be read.
  std::optional<long> Count() const {
    const std::string cmd = fmt::format("iptables -w 10 -L {} -n -v -x 2>/dev/null", chain_);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (pclose(p) != 0) return std::nullopt;
    // "Chain X (1 references)", the column titles, then the rule: "pkts bytes target ...".
    std::istringstream lines(out);
    std::string line;
    for (int i = 0; i < 3 && std::getline(lines, line); ++i) {
    }
    long pkts = -1;
    std::istringstream fields(line);
    if (!(fields >> pkts)) return std::nullopt;
    return pkts;
  }

 private:
  static int& next() {
    static int n = 0;
    return n;
  }
  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string chain_;
  bool ok_ = false;
};

}  // namespace trelvik::testsupport
