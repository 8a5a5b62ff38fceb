// The command line against the lab's path, with the real orchestration and drivers:
// standard output is exactly one indented results document that names every hop.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/root.h"
#include "testsupport/lab.h"
#include "testsupport/probe_counter.h"

extern char** environ;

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
    StringOutput out, err;
    Environment env = PlainEnvironment(out, err);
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

// Everything readable from `fd` until its writer closes it.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The program itself, interrupted (Ctrl-C) while a long request runs: its probes stop within
// 200 ms (counted where they leave the client namespace: UDP to the target on this test's port with
// the end-to-end probes' TTL 13), it exits promptly with status 130 and one clear line on standard
// error, and standard output stays empty.
// The text form of a real trace, over IPv4 and (through raw sockets) IPv6: the heading,
// one line per TTL naming its router with every run's time and no loss, then the
// end-to-end line.
TEST(CmdLab, TextFormShowsEveryHop) {
  if (labEnv("TRV_LAB_TARGET4").empty()) GTEST_SKIP() << "not inside the lab";
  const int hops = std::atoi(labEnv("TRV_LAB_HOPS").c_str());
  for (const std::string fam : {"4", "6"}) {
    SCOPED_TRACE("IPv" + fam);
    const std::string target = labEnv("TRV_LAB_TARGET" + fam);
    std::vector<std::string> args = {
        "trelvik-traceroute", "--format", "text", "-P", "icmp", "-q", "2", "-Q", "2", "-m", "8",
        "--timeout",          "500"};
    if (fam == "6") args.push_back("--ipv6");
    args.push_back(target);
    StringOutput out, err;
    Environment env{.out = out,
                    .err = err,
                    .errIsTerminal = false,
                    .color = false,
                    .startDriver = nullptr,
                    .run = nullptr,
                    .interruptible = nullptr};
    ASSERT_EQ(cmd::Run(args, env), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(static_cast<int>(lines.size()), hops + 2) << out.str();
    EXPECT_EQ(lines[0], fmt::format("traceroute to {} ({}), icmp, 2 runs", target, target));
    for (int k = 1; k <= hops; ++k) {
      const std::string& l = lines[k];
      const std::string hop = labEnv(fmt::format("TRV_LAB_HOP{}_{}", k, fam));
      EXPECT_TRUE(l.starts_with(fmt::format("{:>2}  {}  ", k, hop))) << l;
      EXPECT_EQ(l.find('*'), std::string::npos) << l;
      EXPECT_TRUE(l.ends_with("loss 0%")) << l;
    }
    EXPECT_TRUE(lines.back().starts_with("end-to-end: 2 sent, 2 received, 0% loss")) << out.str();
    std::printf("%s", out.str().c_str());
  }
}

// The real program with -v on a pseudo-terminal: every log line arrives whole at the start
// of a terminal line (the progress line erased first), the progress line is drawn again
// after each, and it is erased before the document.
TEST(CmdLab, VerboseOnATerminalKeepsLogLinesWhole) {
  const std::string target = labEnv("TRV_LAB_TARGET4");
  if (target.empty()) GTEST_SKIP() << "not inside the lab (TRV_LAB_TARGET4 unset)";
  const std::filesystem::path program =
      std::filesystem::canonical("/proc/self/exe").parent_path() / "trelvik-traceroute";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "-v", "-P", "icmp", "-q", "2", "-Q", "2", "-m", "8",
            "--timeout", "500", target.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  std::string screen;
  const auto start = std::chrono::steady_clock::now();
  for (char buf[4096]; std::chrono::steady_clock::now() - start < 30s;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended
    screen.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;

  constexpr std::string_view kErase = "\r\033[K";
  const size_t doc = screen.find("{\r\n");
  ASSERT_NE(doc, std::string::npos) << screen;
  const std::string before = screen.substr(0, doc);
  ASSERT_TRUE(before.ends_with(kErase)) << "the progress line is not erased before the document";
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t at = before.find(kErase, from);
    parts.push_back(before.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + kErase.size();
  }
  int logLines = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part.starts_with("tracing:")) {
      EXPECT_EQ(part.find('\n'), std::string::npos) << part;
      continue;
    }
    // One or more whole log lines ("2026/12/15 01:02:03 [TRACE] ..."), then the progress
    // line again.
    size_t from = 0;
    while (from < part.size()) {
      const size_t end = part.find("\r\n", from);
      ASSERT_NE(end, std::string::npos) << "a log line cut short: " << part.substr(from);
      const std::string line = part.substr(from, end - from);
      EXPECT_TRUE(line.size() > 20 && line[4] == '/' && line[19] == ' ') << line;
      EXPECT_EQ(line.find("tracing:"), std::string::npos) << line;
      ++logLines;
      from = end + 2;
    }
    ASSERT_LT(i + 1, parts.size());
    EXPECT_TRUE(parts[i + 1].starts_with("tracing:")) << "no progress line after " << part;
  }
  EXPECT_GT(logLines, 5);
}

// The real program's text form on a pseudo-terminal, with router 3 silent: every run waits
// for its answer until its deadline, yet the lines of hops 1 and 2 are out before either run
// has ended, those from hop 3 on as the last run ends, all long before the end-to-end probes
// end (20 probes 200 ms apart); the progress line is drawn below them and the end-to-end line
// comes last.
TEST(CmdLab, TextFormOnATerminalShowsTheHopsBeforeTheEnd) {
  const std::string target = labEnv("TRV_LAB_TARGET4");
  if (target.empty()) GTEST_SKIP() << "not inside the lab (TRV_LAB_TARGET4 unset)";
  const int hops = std::atoi(labEnv("TRV_LAB_HOPS").c_str());
  ASSERT_GT(hops, 3);
  const std::filesystem::path program =
      std::filesystem::canonical("/proc/self/exe").parent_path() / "trelvik-traceroute";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  testsupport::LabSwitch silent("silent", "3", "0");
  ASSERT_TRUE(silent.ok()) << "netlab set silent 3 failed";

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "--format", "text", "-P", "icmp", "-q", "2", "-Q",
            "20", "-m", "8", "--timeout", "500", target.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const std::string firstHop = fmt::format(" 1  {}  ", labEnv("TRV_LAB_HOP1_4"));
  std::string screen;
  std::optional<std::chrono::steady_clock::time_point> firstHopAt;
  const auto start = std::chrono::steady_clock::now();
  for (char buf[4096]; std::chrono::steady_clock::now() - start < 30s;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended
    screen.append(buf, static_cast<size_t>(n));
    if (!firstHopAt && screen.find(firstHop) != std::string::npos) {
      firstHopAt = std::chrono::steady_clock::now();
    }
  }
  const auto endedAt = std::chrono::steady_clock::now();
  ::close(master);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  ASSERT_TRUE(firstHopAt.has_value()) << screen;
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  fmt::print("first hop line after {} ms, program ended after {} ms\n", ms(*firstHopAt - start),
             ms(endedAt - start));
  // The probes alone take 19 x 200 ms after the runs.
  EXPECT_GT(endedAt - *firstHopAt, 2s);
  // In the order the terminal got them: hops 1 and 2 settle while both runs still wait for
  // hop 3; hop 3 only when the last run has ended (the progress line counts it first).
  const size_t secondHop = screen.find(fmt::format(" 2  {}  ", labEnv("TRV_LAB_HOP2_4")));
  const size_t thirdHop = screen.find("\033[K 3  ");  // its stars are coloured
  const size_t oneEnded = screen.find("runs 1/2");
  const size_t bothEnded = screen.find("runs 2/2");
  ASSERT_NE(secondHop, std::string::npos) << screen;
  ASSERT_NE(thirdHop, std::string::npos) << screen;
  ASSERT_NE(bothEnded, std::string::npos) << screen;
  EXPECT_LT(screen.find(firstHop), oneEnded) << screen;
  EXPECT_LT(secondHop, oneEnded) << screen;
  EXPECT_GT(thirdHop, bothEnded) << screen;

  // What stays on the screen once the progress line's redraws are taken out: the heading,
  // every hop, the end-to-end line.
  constexpr std::string_view kErase = "\r\033[K";
  std::string text;
  for (size_t from = 0;;) {
    const size_t at = screen.find(kErase, from);
    std::string part = screen.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (!part.starts_with("tracing:")) text += part;
    if (at == std::string::npos) break;
    from = at + kErase.size();
  }
  std::vector<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    const size_t end = text.find("\r\n", from);
    lines.push_back(text.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 2;
  }
  // Heading, hops, end-to-end, and the reading naming the silent router.
  ASSERT_EQ(static_cast<int>(lines.size()), hops + 4) << text;
  EXPECT_EQ(lines[0], fmt::format("traceroute to {} ({}), icmp, 2 runs", target, target));
  EXPECT_TRUE(lines[1].starts_with(firstHop)) << lines[1];
  EXPECT_TRUE(lines[hops + 1].starts_with("end-to-end: 20 sent, ")) << lines[hops + 1];
  EXPECT_EQ(lines[hops + 2], "analysis:");
  EXPECT_TRUE(lines[hops + 3].starts_with("  hop 3: ")) << lines[hops + 3];
}

TEST(CmdLab, InterruptStopsTheProbesAndEndsTheProgramCleanly) {
  const std::string target = labEnv("TRV_LAB_TARGET4");
  if (target.empty()) GTEST_SKIP() << "not inside the lab (TRV_LAB_TARGET4 unset)";
  const std::filesystem::path program =
      std::filesystem::canonical("/proc/self/exe").parent_path() / "trelvik-traceroute";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";

  const int port = 48000 + static_cast<int>(getpid() % 1000);
  testsupport::ProbeCounter counter(
      fmt::format("-d {} -p udp --dport {} -m ttl --ttl-eq 13", target, port));
  ASSERT_TRUE(counter.ok()) << "cannot install the counting rule (iptables)";

  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const std::string portText = std::to_string(port);
  std::vector<std::string> args = {
      program.string(), "-P",    "udp", "-p", portText, "-q", "2", "-Q", "200", "-m", "13",
      "--timeout",      "10000", target};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_EQ(spawned, 0);

  // Interrupted once its request is under way (its first probes counted), not while the
  // program is still starting up, when the signal's default action would apply.
  const auto spawnedAt = std::chrono::steady_clock::now();
  std::optional<long> before;
  while ((!(before = counter.Count()) || *before == 0) &&
         std::chrono::steady_clock::now() - spawnedAt < 20s) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the program ended on its own";
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const auto interrupted = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(200ms);
  const std::optional<long> settled = counter.Count();
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - interrupted < 10s) {
    std::this_thread::sleep_for(5ms);
  }
  const auto exited = std::chrono::steady_clock::now() - interrupted;
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the program did not end within 10 s of the interrupt";
  }
  std::this_thread::sleep_until(interrupted + 1500ms);
  const std::optional<long> later = counter.Count();
  const std::string stdoutText = readAll(out[0]);
  const std::string stderrText = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);

  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(stdoutText, "");
  EXPECT_EQ(stderrText, "Error: failed to run traceroute: interrupted\n");
  // The exit includes the sanitizer's leak check at exit: a generous bound.
  EXPECT_LT(exited, 2s);
  ASSERT_TRUE(before && settled && later);
  fmt::print("{} probes before the interrupt, {} at +200 ms, {} at +1.5 s; exited after {} ms\n",
             *before, *settled, *later,
             std::chrono::duration_cast<std::chrono::milliseconds>(exited).count());
  EXPECT_GT(*before, 0) << "no probe was counted while the program ran";
  EXPECT_EQ(*later, *settled) << "probes left after the interrupt";
}

}  // namespace
}  // namespace trelvik::cmd
