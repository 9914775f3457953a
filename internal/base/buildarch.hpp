#pragma once
// The processor this program was built for, named as Go's GOARCH names it,
// which is how release servers name their downloads.

#include <string_view>

namespace hovrel::base {

// "amd64", "arm64", "386", "arm", "riscv64", "ppc64le", "s390x", or
// "unknown" for anything else.
std::string_view BuildArch();

// The Arm architecture version of a 32-bit Arm build (6 for ARMv6, 7 for
// ARMv7, like GOARM); 0 for every other build, arm64 included.
int BuildArmLevel();

}  // namespace hovrel::base
