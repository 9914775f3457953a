#pragma once
// Settling which SECRET_KEY Gitea's encrypted values are under, from what
// they are under: the doctor's check and its fix. A re-encryption that did
// not end (a crash, a power cut, an undo that could not put everything
// back) leaves its record in the state directory, which says where the run
// got to; a record cut short, a hand edit of app.ini or a key changed past
// hovrel leaves no such word. The values themselves, read under every key
// this host holds, say where they are, and the keeper holds the keys.

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/keygate.hpp"

namespace hovrel::core {

// The keys Gitea's values are read under to settle them: appIniKey (the
// key app.ini names; none when empty) first, then the two keys of a
// re-encryption's record that can be read, the copies of a new key that
// runs left in the state directory, the secrets file's key and every kept
// key (knownKeys).
std::vector<knownKey> keysOnHost(const Core& c, const std::string& appIniKey);

// Under the host-wide lock, which op must hold, with Gitea stopped: an
// SQLite put-back cut short made whole (sqliteputback.hpp); then every
// value that opens under a key this host holds, but not under the key
// app.ini names, moved to that key (one transaction per key it leaves),
// whatever a record says. A record that can be read decides only what the
// values cannot: which of its two keys a value that opens under both is
// under, and what the secrets file holds again once the run is undone.
// Then the values are read again, kept keys that open none are forgotten,
// the copies of a new key and the record go (a record that cannot be read
// is set aside), and Gitea starts whenever what it reads names the key
// every value is under, also after a later step failed. Refuses, changing
// nothing, when no value opens under the key app.ini names and no key this
// host holds opens any, or when app.ini names no key it can read. Returns
// what was done.
base::Result<std::string> settleEncryptedValues(Op& op);

}  // namespace hovrel::core
