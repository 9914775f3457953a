#pragma once
#include <string>
#include <string_view>

namespace hovrel::version {

// The console's own version ("v1.5.0"); self-update compares it by equality.
std::string_view ProgramVersion();
// Short revision id of the source, 7 lower-case hexadecimal digits.
std::string_view BuildCommit();
// UTC build time, "2026-08-06T11:34:53Z".
std::string_view BuildDate();
// "hovrel <version> (commit <commit>, built <date>)".
std::string Line();

}  // namespace hovrel::version
