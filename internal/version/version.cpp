#include "internal/version/version.hpp"

#include <fmt/format.h>

namespace hovrel::version {

std::string_view ProgramVersion() { return HOVREL_VERSION; }
std::string_view BuildCommit() { return HOVREL_COMMIT; }
std::string_view BuildDate() { return HOVREL_BUILT; }

std::string Line() {
  return fmt::format("hovrel {} (commit {}, built {})", ProgramVersion(), BuildCommit(), BuildDate());
}

}  // namespace hovrel::version
