// The driver of every fuzz target in the ordinary build, in place of the
// engine (fuzz/coverage.cpp): no coverage, no sanitizers, no fuzzing. It runs
// each saved input once, so that a parser that stops compiling, or a crash
// or hang that was fixed and comes back, fails the test suite.
//
//   fuzz_<target> PATH...   a file is one input, a folder every file in it
//
// Each input runs in a child process of its own, so that one crash neither
// hides the inputs after it nor leaves the failing input unnamed. An input
// fails when its child dies of a signal, lets an exception escape, exits at
// all, or spends more than a second of processor time. Processor time, not
// wall time: the suite shares two cores with database servers and end-to-end
// scenarios, and a parser that hangs spins. A child that blocks instead is
// stopped by a wall-clock backstop far beyond any parse.
//
// Exits 0 when every input ran clean, 1 when one did not or none was found,
// 2 on a usage or read error.

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

int FuzzOne(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

constexpr long kCPULimitMicros = 1'000'000;
constexpr unsigned kWallLimitSeconds = 20;
constexpr rlim_t kStackBytes = 8 << 20;
// The child's exit status for an exception that reached the driver.
constexpr int kThrew = 3;

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

[[noreturn]] void runChild(const std::string& input) {
  // The soft limit raises SIGXCPU once a second of processor time is spent;
  // the hard one kills a child that ignores it.
  const rlimit cpu{1, 2};
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CPU, &cpu);
  // A crash is reported here; a core file would only litter the test folder.
  ::setrlimit(RLIMIT_CORE, &noCore);
  // The stack hovrel gets by default, whatever the shell running the tests
  // allows: an input that recursed too deep crashes the same way everywhere.
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0) {
    stack.rlim_cur = std::min<rlim_t>(stack.rlim_max, kStackBytes);
    ::setrlimit(RLIMIT_STACK, &stack);
  }
  ::alarm(kWallLimitSeconds);
  try {
    FuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "uncaught exception: %s\n", e.what());
    std::_Exit(kThrew);
  } catch (...) {
    std::fprintf(stderr, "uncaught exception of a type not derived from std::exception\n");
    std::_Exit(kThrew);
  }
  // _Exit: the parent's buffers and static objects are not the child's to flush.
  std::_Exit(0);
}

long micros(const timeval& tv) { return tv.tv_sec * 1'000'000L + tv.tv_usec; }

// Runs one input; an empty text when it ran clean, else what went wrong.
std::string replay(const std::string& input, long& cpuMicros) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) runChild(input);
  int status = 0;
  rusage ru{};
  while (::wait4(child, &status, 0, &ru) < 0) {
    if (errno != EINTR) return std::string("wait4: ") + std::strerror(errno);
  }
  cpuMicros = micros(ru.ru_utime) + micros(ru.ru_stime);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGXCPU || (sig == SIGKILL && cpuMicros > kCPULimitMicros)) {
      return "more than 1 s of processor time (hang)";
    }
    if (sig == SIGALRM) return "still running after " + std::to_string(kWallLimitSeconds) + " s (blocked)";
    return "killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
  }
  if (WEXITSTATUS(status) == kThrew) return "uncaught exception";
  if (WEXITSTATUS(status) != 0) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (cpuMicros > kCPULimitMicros) return "more than 1 s of processor time (" + std::to_string(cpuMicros / 1000) + " ms)";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE|FOLDER...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
      inputs.push_back(arg);
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(arg, ec)) files.push_back(entry.path());
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", argv[i], ec.message().c_str());
      return 2;
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs in %s: a replay of nothing proves nothing\n", argv[1]);
    return 1;
  }

  int failed = 0;
  long slowest = -1;
  fs::path slowestInput;
  for (const fs::path& path : inputs) {
    const auto input = readFile(path);
    if (!input) {
      std::fprintf(stderr, "%s: cannot be read as a file\n", path.c_str());
      return 2;
    }
    long cpu = 0;
    const std::string fault = replay(*input, cpu);
    if (!fault.empty()) {
      std::printf("FAIL %s: %s\n", path.c_str(), fault.c_str());
      ++failed;
    }
    if (cpu > slowest) {
      slowest = cpu;
      slowestInput = path;
    }
  }
  std::printf("%zu inputs replayed, %d failed; the slowest took %ld ms of processor time (%s)\n", inputs.size(),
              failed, slowest / 1000, slowestInput.filename().c_str());
  return failed == 0 ? 0 : 1;
}
