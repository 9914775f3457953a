// A hand-edited systemd unit, as adopt and normalise read it.
#include "fuzz/fuzz.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/runner/inspect.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  const auto unit = hovrel::fuzz::Bytes(data, size);
  const auto facts = hovrel::core::parseUnitFacts(unit);
  (void)hovrel::core::dindUnitOurs(unit, facts);
  return 0;
}
