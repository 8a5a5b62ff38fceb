// rusage_exec: runs one command and prints what it cost, from wait4: user and system CPU,
// max RSS, page faults (minor and major), wall time and the exit status, as one line of
// JSON on stderr (the command's own output is left alone). Used by bench/cost.py.
//
//   rusage_exec CMD [ARGS...]
//
// Why a program of its own: the kernel carries the max RSS of the image a process had
// before exec into the process's ru_maxrss, so a command forked from Python reports
// Python's RSS (~14 MB) when its own is smaller. This launcher is linked statically and
// uses only the C library: the floor it leaves in a child's figure is a few hundred KB,
// below what any dynamically linked program uses on its own.
//
// Exit status: the command's (128 + signal when it was killed), 127 when it could not be
// started, 2 on a usage error.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CMD [ARGS...]\n", argv[0]);
    return 2;
  }
  const double start = now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "rusage_exec: fork: %s\n", std::strerror(errno));
    return 127;
  }
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "rusage_exec: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  pid_t got = 0;
  do {
    got = wait4(pid, &status, 0, &ru);
  } while (got < 0 && errno == EINTR);
  const double wall = now() - start;
  if (got < 0) {
    std::fprintf(stderr, "rusage_exec: wait4: %s\n", std::strerror(errno));
    return 127;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(stderr,
               "\nRUSAGE {\"utime_s\": %.6f, \"stime_s\": %.6f, \"maxrss_kb\": %ld, "
               "\"faults\": %ld, \"wall_s\": %.6f, \"exit\": %d}\n",
               seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss,
               ru.ru_minflt + ru.ru_majflt, wall, code);
  return code;
}
