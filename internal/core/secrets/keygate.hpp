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
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/document.hpp"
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
  // The re-encrypting rotation moves the values under Live itself: they do
  // not refuse. They are those whose RowRef.Opens has bit 1 (Keys[1] is
  // Live whenever it differs from Resulting, Keys[0]).
  bool MovesLive = false;
  // Non-empty: values no known key opens refuse too, and this says what to
  // do about them (a run that would report every value moved).
  std::string RefuseUnopened;
  // What the refusal tells the operator to do; empty: the commands that
  // move values between keys. A change that does not start from the live
  // app.ini (none is there, or it names another database) has a way of its
  // own.
  std::string Fix;
  // Another read of the same database warns of values no known key opens:
  // a read ahead while Gitea still serves (so that a refusal stops
  // nothing), or a second one once Gitea has stopped.
  bool Quiet = false;
};

// Whose each value of a census is: a value keys[live] opens is that key's
// (live 0: none but keys[0] is live), else one keys[0] opens is keys[0]'s,
// else it is the first key's that opens it. A short value opens under a
// wrong key now and then, so the live key has the first claim on it.
// Per kind of value, in the report's order: how many.
using valueKinds = std::vector<std::pair<std::string_view, int64_t>>;
void countKind(valueKinds& kinds, std::string_view site);

struct valueOwners {
  int64_t Values = 0;  // every encrypted value read
  // Per key (its index; secretdb::kMaxCensusKeys for a key past the
  // census's first pass), per kind of value: how many are that key's and
  // not keys[0]'s.
  std::map<size_t, valueKinds> Foreign;
  int64_t ForeignCount = 0;
  // Per kind of value: how many no key opens.
  valueKinds Unopened;
  int64_t UnopenedCount = 0;
};
valueOwners ownersOf(const keyCensus& census, size_t live = 0);

// "2 Actions secrets, 1 2FA seeds": counts per kind of value, as the
// refusals and the doctor name them.
std::string kindsText(const valueKinds& perKind);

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
// them. Values no known key opens are one warning (nothing could read them
// before the change either), or part of the refusal with RefuseUnopened.
// A database or a keeper that cannot be read refuses; the error keeps the
// reader's as its cause.
base::Result<keyGateFindings> passKeyGate(Op& op, const keyGate& g);

// Gitea's own key, which it runs with when app.ini names none, and where a
// refusal says it is held.
knownKey giteaBuiltInKey();

// Whether the two app.ini documents have Gitea read the same database: the
// [database] keys that choose it (and, for a SQLite file named relative to
// them, the work and data paths) are the same text.
bool sameDatabase(const config::Document& a, const config::Document& b);

// Whether doc names a SQLite file that is not there: Gitea has never run on
// it, so no value of it can be under any key. Any other database, or a file
// that cannot be looked at, is taken to be there.
bool namesNoDatabaseYet(const config::Document& doc);

// At the end of an operation that has just read every value (census over
// keys) with Gitea stopped, under the lock: forgets each kept key that
// opens no value, but never one of keep (the key app.ini names, always).
// Returns the keys forgotten; a key that cannot be forgotten is a warning.
std::vector<std::string> forgetUnopenedKeys(Op& op, const keyCensus& census, const std::vector<std::string>& keys,
                                            const std::vector<std::string>& keep);

// Gitea stopped for a gate: when it runs, it is stopped and the operation's
// undo starts it again should the operation fail. Returns whether it ran.
// An operation whose one undo has an order of its own (the install puts
// its executable back before Gitea starts) passes startOnUndo false and
// starts Gitea there.
base::Result<bool> stopGiteaForGate(Op& op, bool startOnUndo = true);

}  // namespace hovrel::core
