#pragma once
// Some assertions only root can make: a file given to another account, the
// owners a backup records and a restore puts back, the account tools run for
// real. They run when the test runs as root. CI runs the suite as root, so
// there a run without root fails the test, naming what went unchecked,
// instead of passing without them.

#include <string_view>

namespace hovrel::testkit {

// True when the process runs as root. Otherwise false, and under CI (ci.hpp)
// the calling test fails: `unchecked` names what cannot be checked.
bool RunsAsRoot(std::string_view unchecked);

}  // namespace hovrel::testkit
