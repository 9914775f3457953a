// The engine side of every fuzz target: edge coverage into AFL's shared map,
// AFL's fork server in persistent mode, a memory watchdog, and a main that
// hands the input file to the target's FuzzOne.
//
// GCC 12 has no AFL plugin that Debian's afl++ accepts, but it does have
// -fsanitize-coverage=trace-pc: every basic block of the code under test calls
// __sanitizer_cov_trace_pc, which this file turns into AFL's edge hits. This
// file itself is compiled without that instrumentation.
//
// A fork costs tens of milliseconds on a busy virtual machine and an ASan
// process's exit far more, so each child runs up to kRunsPerChild inputs,
// stopping itself between them (AFL's persistent mode), and leaves by _exit.
//
//   target FILE          runs FILE once (a crash reproduces as a crash)
//   target               reads the input from standard input
//   target --peak DIR..  runs each file of the DIRs in a child of its own and
//                        prints the largest resident set any child reached

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int FuzzOne(const uint8_t* data, size_t size);

namespace {

constexpr std::size_t kMapSize = 1 << 16;
// AFL's fork server descriptors.
constexpr int kControlFd = 198;
constexpr int kStatusFd = 199;
// The bound every target must stay within.
constexpr long kMemoryLimitKiB = 256 * 1024;
// Anything a target reads beyond this is not a sensible input.
constexpr std::size_t kMaxInput = 4 << 20;
constexpr int kRunsPerChild = 1000;
// afl-fuzz looks for this text in the binary to know the target stops
// itself between runs.
[[gnu::used]] volatile const char kPersistentSignature[] = "##SIG_AFL_PERSISTENT##";

uint8_t gPrivateMap[kMapSize];
uint8_t* gMap = gPrivateMap;
uintptr_t gPrev = 0;

__attribute__((no_sanitize("address", "undefined"))) uint32_t mix(uintptr_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

void attachSharedMap() {
  const char* id = std::getenv("__AFL_SHM_ID");
  if (id == nullptr) return;
  void* p = ::shmat(std::atoi(id), nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    std::perror("shmat");
    std::_Exit(1);
  }
  gMap = static_cast<uint8_t*>(p);
  // AFL checks that the map is touched at all.
  gMap[0] = 1;
}

bool readAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > kMaxInput) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int runFile(const char* path) {
  std::string input;
  int fd = path == nullptr ? 0 : ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !readAll(fd, input)) {
    std::perror(path == nullptr ? "stdin" : path);
    return 2;
  }
  if (fd != 0) ::close(fd);
  gPrev = 0;
  FuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  return 0;
}

// ASan's own RSS limit runs on a thread that does not survive the fork
// server's fork, so each child watches itself.
void startWatchdog() {
  std::thread([] {
    for (;;) {
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      if (ru.ru_maxrss > kMemoryLimitKiB) {
        std::fprintf(stderr, "fuzz: resident set %ld KiB exceeds %ld KiB\n", ru.ru_maxrss, kMemoryLimitKiB);
        std::abort();
      }
      ::usleep(2000);
    }
  }).detach();
}

bool writeStatus(uint32_t v) { return ::write(kStatusFd, &v, 4) == 4; }

// The classic protocol: one hello, then per run a word from AFL (whether it
// killed the last child for a timeout), the child's pid and its wait status
// back. A child that stopped itself is continued rather than a new one forked.
// Returns in a child only; false when no AFL is on the other end.
bool forkServer() {
  // The hello names the map's size; otherwise afl-fuzz scans megabytes of
  // map after every run.
  constexpr uint32_t kOptions = 0x80000001u;     // FS_OPT_ENABLED
  constexpr uint32_t kOptionMapSize = 0x40000000u;  // FS_OPT_MAPSIZE
  if (!writeStatus(kOptions | kOptionMapSize | ((kMapSize - 1) << 1))) return false;
  pid_t child = -1;
  bool stopped = false;
  for (;;) {
    uint32_t killed = 0;
    if (::read(kControlFd, &killed, 4) != 4) std::_Exit(0);
    if (stopped && killed != 0) {
      int ignored = 0;
      ::waitpid(child, &ignored, 0);
      stopped = false;
    }
    if (stopped) {
      ::kill(child, SIGCONT);
      stopped = false;
    } else {
      child = ::fork();
      if (child < 0) std::_Exit(1);
      if (child == 0) {
        ::close(kControlFd);
        ::close(kStatusFd);
        return true;
      }
    }
    if (!writeStatus(static_cast<uint32_t>(child))) std::_Exit(0);
    int status = 0;
    if (::waitpid(child, &status, WUNTRACED) < 0) std::_Exit(1);
    stopped = WIFSTOPPED(status);
    if (!writeStatus(static_cast<uint32_t>(status))) std::_Exit(0);
  }
}

int peak(int argc, char** argv) {
  long maxKiB = 0;
  std::size_t runs = 0, failed = 0;
  for (int i = 2; i < argc; ++i) {
    DIR* d = ::opendir(argv[i]);
    if (d == nullptr) continue;
    std::vector<std::string> files;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      files.push_back(std::string(argv[i]) + "/" + e->d_name);
    }
    ::closedir(d);
    for (const auto& f : files) {
      pid_t child = ::fork();
      if (child == 0) {
        startWatchdog();
        std::_Exit(runFile(f.c_str()));
      }
      int status = 0;
      rusage ru{};
      if (child < 0 || ::wait4(child, &status, 0, &ru) < 0) return 2;
      ++runs;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
        std::fprintf(stderr, "fuzz: %s failed (status %d)\n", f.c_str(), status);
      }
      if (ru.ru_maxrss > maxKiB) maxKiB = ru.ru_maxrss;
    }
  }
  std::printf("runs %zu failed %zu peak-rss-kib %ld\n", runs, failed, maxKiB);
  return failed == 0 ? 0 : 1;
}

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const uint32_t cur = mix(reinterpret_cast<uintptr_t>(__builtin_return_address(0))) & (kMapSize - 1);
  gMap[cur ^ gPrev]++;
  gPrev = cur >> 1;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--peak") == 0) return peak(argc, argv);
  attachSharedMap();
  const char* path = argc >= 2 ? argv[1] : nullptr;
  if (std::getenv("__AFL_SHM_ID") == nullptr || !forkServer()) {
    startWatchdog();
    return runFile(path);
  }
  startWatchdog();
  for (int run = 0;; ++run) {
    if (runFile(path) != 0) std::_Exit(2);
    if (run + 1 == kRunsPerChild) std::_Exit(0);
    // AFL rewrites the input file, clears the map and continues us.
    ::raise(SIGSTOP);
  }
}
