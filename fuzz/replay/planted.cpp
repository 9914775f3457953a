// A target with planted faults, for the replay driver's own test: the input
// names the fault.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "fuzz/fuzz.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string_view input = hovrel::fuzz::Bytes(data, size);
  if (input == "segv") std::raise(SIGSEGV);
  if (input == "abort") std::abort();
  if (input == "throw") throw std::runtime_error("planted");
  if (input == "spin") {
    volatile uint64_t n = 0;
    for (;;) n = n + 1;
  }
  return 0;
}
