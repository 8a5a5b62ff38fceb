// Tests that need several processes start fresh copies of their own test program: a
// selfProcess runs /proc/self/exe with the given arguments and extra environment and
// collects its standard output. Only tests include this header. One selfProcess belongs
// to one thread; it kills and reaps its child if the test leaves before Finish.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/errors.h"

namespace trelvik::icmp {

class selfProcess {
 public:
  // Starts the copy; `env` entries ("KEY=VALUE") come after this process's environment.
  static Result<selfProcess> Start(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env) {
    std::vector<std::string> argStore{"/proc/self/exe"};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(errors::FromErrno("pipe2"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return Fail(errors::FromErrno("posix_spawn /proc/self/exe", rc));
    }
    return selfProcess(pid, fds[0]);
  }

  selfProcess(selfProcess&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)) {}
  selfProcess& operator=(selfProcess&&) = delete;
  ~selfProcess() { stop(); }

  // Reads the output to its end and reaps the process. Past `limit` the process is killed
  // and the result is an error. A process that did not exit with 0 is an error carrying
  // its output.
  Result<std::string> Finish(Duration limit) {
    std::string output;
    const auto until = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    while (out_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      pollfd p{out_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n <= 0) continue;  // interrupted, or the deadline check above ends the loop
      char buf[4096];
      const ssize_t got = ::read(out_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output.append(buf, static_cast<size_t>(got));
    }
    if (timedOut) {
      stop();
      return Fail(errors::New(fmt::format("child did not end within the limit: {}", output)));
    }
    const int status = reap();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Fail(errors::New(fmt::format("child ended with status {:#x}: {}", status, output)));
    }
    return output;
  }

 private:
  selfProcess(pid_t pid, int out) : pid_(pid), out_(out) {}

  int reap() {
    int status = 0;
    if (out_ >= 0) ::close(std::exchange(out_, -1));
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return status;
  }

  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    (void)reap();
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace trelvik::icmp
