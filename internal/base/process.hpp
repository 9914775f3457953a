#pragma once
// Running executables directly, never through a shell: arguments reach the
// program exactly as given, so nothing in them can change what runs.
//
// The child starts with an empty signal mask and default signal dispositions,
// sees only descriptors 0, 1 and 2, and leads a process group of its own, so
// ending the context kills (SIGKILL) the child and everything it started in
// that group.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace hovrel::base {

inline constexpr Sentinel kExecNotFound{"executable file not found in $PATH"};

enum class OutputMode {
  Separate,      // stdout and stderr captured apart
  Combined,      // stderr goes where stdout goes, interleaved as written
  DiscardStdout  // stdout to /dev/null, stderr captured
};

// The account a child runs as. Its supplementary groups, group and user are
// set in the child before exec, in that order, each checked (real, effective
// and saved ids alike), so nothing of root is left to the program; the
// working directory is entered afterwards, with the account's own rights.
//
// Such a child also leaves root's session: it starts a session of its own,
// so it has no controlling terminal through which to push keystrokes into
// root's shell (TIOCSTI on /dev/tty); its environment is the account's
// (HOME, USER, LOGNAME, a fixed PATH, then the command's extraEnv), never
// root's; its working directory is the command's, else "/". Nothing about
// the program or that directory is looked at as root beforehand: they may
// sit where the account can swap them.
struct Credential {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;  // supplementary groups; empty leaves none
  std::string Name;           // USER and LOGNAME; left out when empty
  std::string Home;           // HOME; "/" when empty
};

// The PATH of a child run as another account: systemd's own for services,
// so the program finds what it finds under its unit.
inline constexpr std::string_view kAccountPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct Command {
  std::string name;                      // looked up on PATH when it has no '/'
  std::vector<std::string> args;         // argv[1..]
  std::vector<std::string> extraEnv;     // "KEY=VALUE", overriding the inherited environment
  std::string dir;                       // working directory; empty = inherit ("/" with a credential)
  std::optional<std::string> stdinData;  // bytes fed to stdin; nullopt = /dev/null
  OutputMode mode = OutputMode::Separate;
  std::optional<Credential> credential;  // nullopt = as this process
};

struct ProcessOutput {
  std::string out;    // stdout (or stdout+stderr in Combined mode)
  std::string err;    // stderr in Separate/DiscardStdout modes
  int exitCode = -1;  // -1 when the child did not exit normally or never started
  int signal = 0;     // terminating signal, 0 if none
};

// The output comes back even when the run fails, so callers can show what the
// program printed before it failed.
struct RunResult {
  ProcessOutput output;
  Status status;
};

// Runs cmd to completion. Failures read like "exit status 3",
// "signal: killed", `exec: "foo": executable file not found in $PATH`
// (kExecNotFound) or "fork/exec /usr/bin/foo: permission denied" (errno kept;
// also a credential the child could not take, or a working directory the
// account cannot enter); a missing working directory is
// "chdir /x: no such file or directory".
// When ctx ends first the child is killed and the error, "signal: killed",
// keeps ctx's error as its cause.
RunResult Run(const Context& ctx, const Command& cmd);

// How components run the system's tools (found on PATH), so that tests can
// stand in for them.
using CommandRunner = std::function<RunResult(const Context& ctx, const std::string& name,
                                              const std::vector<std::string>& args)>;

// The production CommandRunner: stdout and stderr interleaved in output.out,
// the process killed when ctx ends.
RunResult CombinedOutputRun(const Context& ctx, const std::string& name,
                            const std::vector<std::string>& args);

// Resolves name the way Run does, using $PATH. Relative PATH entries
// (including empty ones, which mean ".") are skipped: a program must never be
// picked up from whatever the current directory happens to be.
Result<std::string> LookPath(std::string_view name);
Result<std::string> LookPathIn(std::string_view name, std::string_view pathVar);

}  // namespace hovrel::base
