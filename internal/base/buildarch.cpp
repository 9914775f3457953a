/*
 * Takes the processor name and Arm version from the compiler's predefined macros, so both are
 * fixed at compile time and describe the build, not the machine it runs on.
 */
#include "internal/base/buildarch.hpp"

namespace hovrel::base {

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  // Big-endian 64-bit PowerPC does not match and ends as "unknown".
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

int BuildArmLevel() {
#if defined(__arm__) && defined(__ARM_ARCH)
  return __ARM_ARCH;
#else
  return 0;
#endif
}

}  // namespace hovrel::base
