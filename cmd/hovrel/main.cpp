// Entry point. The full command tree replaces this dispatcher; until then only
// the version line is served.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "internal/version/version.hpp"

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view word = argv[1];
    if (word == "version" || word == "--version" || word == "-v") {
      fmt::print("{}\n", hovrel::version::Line());
      return 0;
    }
  }
  fmt::print(stderr,
             "Usage:\n  hovrel [command]\n\nAvailable Commands:\n  version     Print version, "
             "commit, and build date\n\nFlags:\n  -h, --help      help for hovrel\n  -v, "
             "--version   version for hovrel\n");
  return 1;
}
