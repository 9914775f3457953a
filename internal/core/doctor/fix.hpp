#pragma once
// The remediations the doctor's fix mode knows, and how it picks them from a
// first pass's FAIL lines.

#include <vector>

#include "internal/core/event.hpp"
#include "internal/core/operation.hpp"

namespace hovrel::core {

enum class DoctorFixKind : int {
  None = 0,
  InstallCACertificates = 1,  // the package "ca-certificates"
  GenerateSecrets = 2,        // a fresh secrets file, never replacing one
  // An unfinished SECRET_KEY re-encryption, an SQLite put-back cut short,
  // or values under a kept key: each ends with every value under the key
  // app.ini names.
  FinishReencryption = 3,
};

// The kinds the FAIL lines of a pass call for, each once, in the order of
// their first line. WARN lines never count, whatever they say.
std::vector<DoctorFixKind> analyseFixable(const std::vector<Event>& pass);

// Runs one remediation on op's queue: its stage (never closed) and one
// FIX-OK, FIX-FAIL or FIX-SKIP line; a failure never stops the caller.
void applyDoctorFix(Op& op, DoctorFixKind kind);

}  // namespace hovrel::core
