#pragma once
// The one step in front of every change of the SECRET_KEY Gitea runs with,
// or of the database its app.ini names: whatever changes it (a rotation, an
// apply, a restore, an install, the doctor), the database that will be read
// is first read under every key this host knows, with Gitea stopped and
// under the caller's lock. A value that would end up under a key other than
// the one Gitea is to run with refuses the change before anything is
// written: only the re-encrypting rotation moves values between keys.
//
// The same census is what lets a kept key go: only a read of every value,
// with Gitea stopped, that found none the key opens.

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/operation.hpp"
#include "internal/ports/secretdb.hpp"

namespace hovrel::core {

class Core;

// A key and where it is held, for messages: "app.ini", "secrets.ini", "the
// key keeper", "backup <id>".
struct knownKey {
  std::string Value;
  std::string Where;
};

// first (in order), then the secrets file's SECRET_KEY, the key app.ini
// names, and every kept key; each key once, at its first place, empty ones
// dropped. A key file that cannot be read adds nothing.
std::vector<knownKey> knownKeys(const Core& c, std::vector<knownKey> first);

// A value's place: its table, row and JSON member.
using censusPlace = std::tuple<std::string_view, int64_t, std::string_view>;

// Every value of the database the app.ini at appIni names, tried under every
// one of keys (any number: past kMaxCensusKeys the census takes more than one
// pass, merged by place); RowRef.Opens bit i for keys[i] (at most 32 bits:
// with more keys, Category, Opens and LaterOpeners say the rest). Nothing is
// written.
struct keyCensus {
  secretdb::Report Report;
  // Per key, how many values it opens (also those another key opens).
  std::vector<int64_t> Opens;
  // Past the first pass: of each value no key of an earlier pass opens,
  // the index of the first key that does.
  std::map<censusPlace, size_t> LaterOpeners;
  secretdb::Engine Engine;
  std::optional<std::string> SQLitePath;
};
base::Result<keyCensus> takeKeyCensus(const Core& c, const base::Context& ctx, const std::string& appIni,
                                      const std::vector<std::string>& keys);

// The same for the app.ini text that will stand once a change is made: it
// is written, root's alone, to the state directory for as long as the read
// takes.
base::Result<keyCensus> takeKeyCensusOfText(const Core& c, const base::Context& ctx, const std::string& appIniText,
                                            const std::vector<std::string>& keys);

struct keyGate {
  // The app.ini that will be in force: its path, or its text when it is not
  // on disk yet (AppINIText non-empty wins).
  std::string AppINI;
  std::string AppINIText;
  // The key Gitea is to run with once the change is made.
  std::string Resulting;
  // The key Gitea runs with now; empty when none is in force (no app.ini).
  // A value it opens counts as its own even when Resulting opens it too: a
  // short value opens under a wrong key now and then.
  std::string Live;
  // More keys to try, where they are held (a backup's, a template's).
  std::vector<knownKey> Others;
  // What the change is, for the refusal: "backup X holds another
  // SECRET_KEY", "the template names another [database]".
  std::string Subject;
};

// What the gate found.
struct keyGateFindings {
  int64_t Values = 0;      // every encrypted value read
  int64_t Unopened = 0;    // values no known key opens
  keyCensus Census;        // under Keys, in that order
  std::vector<knownKey> Keys;
};

// The gate: the caller holds the lock and has Gitea stopped. Keeps the
// resulting and the live key (and every other), then reads the database.
// Refuses with "core: <Subject>, and N value(s) in Gitea's database are
// under another SECRET_KEY than the one Gitea would run with (...) — ..."
// naming per kind of value the key's place, and the command that moves
// them. Values no known key opens are one warning: nothing could read them
// before the change either. A database or a keeper that cannot be read
// refuses.
base::Result<keyGateFindings> passKeyGate(Op& op, const keyGate& g);

// At the end of an operation that has just read every value (census over
// keys) with Gitea stopped, under the lock: forgets each kept key that
// opens no value, but never one of keep (the key app.ini names, always).
// Returns the keys forgotten; a key that cannot be forgotten is a warning.
std::vector<std::string> forgetUnopenedKeys(Op& op, const keyCensus& census, const std::vector<std::string>& keys,
                                            const std::vector<std::string>& keep);

// Gitea stopped for a gate: when it runs, it is stopped and the operation's
// undo starts it again should the operation fail. Returns whether it ran.
base::Result<bool> stopGiteaForGate(Op& op);

}  // namespace hovrel::core
