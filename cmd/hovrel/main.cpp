// Entry point: build the container, run one command, and turn a failure into
// one "error:" line on standard error and exit status 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "internal/app/container.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/output.hpp"
#include "internal/download/signature.hpp"

int main(int argc, char** argv) {
  using namespace hovrel;
  download::SkipLockedKeyPool();
  cli::FdOutput errOut(STDERR_FILENO, "/dev/stderr");
  base::Result<app::Container> c = app::New();
  if (!c) return cli::ExitStatus(base::Fail(c.error()), errOut);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = cli::ExitStatus(cli::Execute(*c, args), errOut);
  // After a Failed event the operation's worker may still be releasing the
  // lock and closing its queue; running static destructors under it could
  // crash the exit. Everything worth keeping is written, so leave at once.
  std::fflush(nullptr);
  std::_Exit(status);
}
