// The network lab as the lab test programs see it: its variables, read from the file
// lab/netlab keeps current (switches change while tests run, so the environment captured
// at start is not enough), and its switches, set through lab/netlab of this source tree.
// For *_lab_test.cpp programs only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace trelvik::testsupport {

// The lab's TRV_LAB_* variables as /run/<prefix>lab/lab.env holds them now (prefix from
// TRV_LAB_PREFIX, default "trv-"); a variable the file lacks comes from the environment
// lab/run-in-client exported (a process that cannot read the file still sees the lab).
// Empty when neither has any.
inline std::map<std::string, std::string> ReadLabVars() {
  const char* prefix = std::getenv("TRV_LAB_PREFIX");
  std::ifstream in(fmt::format("/run/{}lab/lab.env", prefix ? prefix : "trv-"));
  std::map<std::string, std::string> vars;
  auto add = [&vars](std::string_view kv) {
    const auto eq = kv.find('=');
    if (kv.starts_with("TRV_LAB_") && eq != std::string_view::npos) {
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  };
  for (std::string line; std::getline(in, line);) add(line);
  for (char** e = environ; *e != nullptr; ++e) add(*e);
  return vars;
}

// Why a test that needs the lab with every switch off cannot run now (it is not up, this
// is not its client namespace, or another test has a switch on); empty when it can.
inline std::string LabUnusableReason(const std::map<std::string, std::string>& env) {
  if (env.empty() || !std::getenv("TRV_LAB_TARGET4")) {
    return "the lab is not up or this is not its client namespace (use lab/run-in-client)";
  }
  for (const char* sw : {"TRV_LAB_SILENT", "TRV_LAB_LIMITED", "TRV_LAB_PROHIBITED",
                         "TRV_LAB_LOSS_PCT", "TRV_LAB_EXTENSIONS", "TRV_LAB_ECMP"}) {
    const auto it = env.find(sw);
    if (it != env.end() && it->second != "0") {
      return fmt::format("another test has a lab switch on ({})", sw);
    }
  }
  return "";
}

// lab/netlab of this source tree, or $TRV_LAB_NETLAB.
inline std::string NetlabPath() {
  if (const char* p = std::getenv("TRV_LAB_NETLAB")) return p;
  return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "lab" / "netlab")
      .lexically_normal()
      .string();
}

// Runs `netlab set <args>` quietly, ended after 60 s at the latest; true on success.
inline bool NetlabSet(const std::string& args) {
  const std::string cmd =
      fmt::format("NETLAB_QUIET=1 timeout 60 '{}' set {} >/dev/null", NetlabPath(), args);
  return std::system(cmd.c_str()) == 0;
}

// Sets one lab switch (`netlab set <what> <value>`) for the life of the object and puts
// `previous` back at the end; a failed restore fails the running test.
class LabSwitch {
 public:
  LabSwitch(std::string what, const std::string& value, std::string previous)
      : what_(std::move(what)), previous_(std::move(previous)) {
    ok_ = NetlabSet(what_ + " " + value);
  }
  LabSwitch(const LabSwitch&) = delete;
  LabSwitch& operator=(const LabSwitch&) = delete;
  ~LabSwitch() {
    EXPECT_TRUE(NetlabSet(what_ + " " + previous_))
        << "could not restore the lab's " << what_ << " switch to " << previous_;
  }
  bool ok() const { return ok_; }

 private:
  std::string what_;
  std::string previous_;
  bool ok_ = false;
};

}  // namespace trelvik::testsupport
