#include "internal/version/version.hpp"

#include <fmt/format.h>

// The stamps an executable gets when it is linked (cmake/buildstamp.cmake).
// Weak: a binary linked without them, such as a test, falls back to those of
// the configure run.
extern "C" {
extern const char hovrel_stamp_version[] __attribute__((weak));
extern const char hovrel_stamp_commit[] __attribute__((weak));
extern const char hovrel_stamp_built[] __attribute__((weak));
}

namespace hovrel::version {

namespace {

std::string_view stamp(const char* linked, const char* configured) {
  return linked != nullptr ? linked : configured;
}

}  // namespace

std::string_view ProgramVersion() { return stamp(hovrel_stamp_version, HOVREL_VERSION); }
std::string_view BuildCommit() { return stamp(hovrel_stamp_commit, HOVREL_COMMIT); }
std::string_view BuildDate() { return stamp(hovrel_stamp_built, HOVREL_BUILT); }

std::string Line() {
  return fmt::format("hovrel {} (commit {}, built {})", ProgramVersion(), BuildCommit(), BuildDate());
}

}  // namespace hovrel::version
