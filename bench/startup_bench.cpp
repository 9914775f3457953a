// Driver for startup_bench.sh: runs two commands alternately, RUNS times
// each, and prints the CPU time (user + system, from wait4) each run took.
//   hovrel_startup_bench RUNS CMD_A [ARGS...] -- CMD_B [ARGS...]
// Output: one line per run, "A_MICROSECONDS B_MICROSECONDS". Alternating the
// two keeps a busy machine's noise from falling on one side only.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// CPU microseconds of one run of argv, its output discarded; -1 on failure.
long long cpuOfOneRun(const std::vector<char*>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "starting %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not exit with status 0\n", argv[0]);
    return -1;
  }
  auto us = [](const timeval& t) { return t.tv_sec * 1000000LL + t.tv_usec; };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> a, b;
  bool second = false;
  for (int i = 2; i < argc; ++i) {
    if (!second && std::strcmp(argv[i], "--") == 0) {
      second = true;
      continue;
    }
    (second ? b : a).push_back(argv[i]);
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 0;
  if (runs <= 0 || a.empty() || b.empty()) {
    std::fprintf(stderr, "usage: %s RUNS CMD_A [ARGS...] -- CMD_B [ARGS...]\n", argv[0]);
    return 2;
  }
  a.push_back(nullptr);
  b.push_back(nullptr);
  // Page cache and dynamic loader cache warm for both before measuring.
  for (int i = 0; i < 5; ++i) {
    if (cpuOfOneRun(a) < 0 || cpuOfOneRun(b) < 0) return 1;
  }
  for (int i = 0; i < runs; ++i) {
    long long ta = cpuOfOneRun(a);
    long long tb = cpuOfOneRun(b);
    if (ta < 0 || tb < 0) return 1;
    std::printf("%lld %lld\n", ta, tb);
  }
  return 0;
}
