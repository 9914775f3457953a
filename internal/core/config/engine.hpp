#pragma once
// The one path every change to a live app.ini takes: target document, diff,
// atomic write with backup, restart, health check, and the old file back when
// the restart or the check fails. The steps run on an operation's worker and
// narrate through its Op; other operations (the HTTPS switch, the secret
// rotations) reuse them one by one.

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/diff.hpp"
#include "internal/config/document.hpp"
#include "internal/core/config/options.hpp"
#include "internal/core/operation.hpp"

namespace hovrel::core {

// The template at path, read once through the held-directory layer: an
// operator may keep it where Gitea's account can write (/etc/gitea), so a
// FIFO there must not hang the operation, a huge file must not fill memory,
// and a link that account could have planted is not followed. Each refusal
// names the path and what to do.
base::Result<std::string> readTemplate(const std::string& path);

// The template apply's whole body, for an operation that applies a template
// as a step of its own, under its own lock (Op::Nested).
base::Result<std::string> runApplyConfig(Op& op, const ApplyConfigOpts& opts);

// Stage "render template": the template (opts.TemplateText, else read from
// opts.TemplatePath) filled from opts.Vars and parsed.
base::Result<config::Document> renderTarget(Op& op, const ApplyConfigOpts& opts);
// The same, with the caller's judgement of the rendered document inside the
// stage: a document it refuses fails the stage like a render error.
base::Result<config::Document> renderTarget(
    Op& op, const ApplyConfigOpts& opts,
    const std::function<base::Status(const config::Document&)>& accept);

// Stage "parse current": app.ini at path; a missing file reads as empty, and
// anything but a regular file with one link fails at once, naming it.
base::Result<config::Document> parseAppINIAt(Op& op, const std::string& path);
// The same at the Core's app.ini.
base::Result<config::Document> parseCurrentAppINI(Op& op);

// Stage "diff": the changes from current to target, one log line each, with
// the values of secret keys masked.
std::vector<config::Change> emitDiff(Op& op, const config::Document& current,
                                     const config::Document& target);

// "[section] KEY" of every change that touches a key only the secrets
// management may change (secrets::IsManagedKey), in diff order.
std::vector<std::string> safeKeysBlocked(const std::vector<config::Change>& changes);

// Stage "apply": writes target over path with the previous file kept as the
// backup, whose path it returns (empty when no file existed). A target that
// names another [database] passes the key gate first (secrets/keygate.hpp),
// Gitea stopped, and is refused while a value there is under another key
// than the one it names. An existing
// file keeps its owner; a new one goes to the service user. Owners are set
// on each file before it takes its name, so a failed write leaves app.ini as
// it was and nothing to undo. Once the new file is in place its undo
// (rollbackConfigAt) is registered with op, so any later failure of the
// operation, this stage's own end included, puts the old file back.
// A change of the SECRET_KEY Gitea would run with, as it reads app.ini,
// passes the key gate too, unless keyMayChange (the secret rotation's own
// apply).
base::Result<std::string> applyTargetToDiskAt(Op& op, const std::string& path, const config::Document& target,
                                              bool keyMayChange = false);
// The same at the Core's app.ini.
base::Result<std::string> applyTargetToDisk(Op& op, const config::Document& target, bool keyMayChange = false);
// Told of the backup (empty when no file existed) and of the bytes written,
// the moment the new app.ini is in place.
using WrittenConfig = std::function<void(const std::string& backup, const std::string& wrote)>;
// The same for an operation whose own undo puts app.ini back in an order of
// its own (the re-encrypting rotation restarts Gitea only once its database
// is back): written hears of the write the moment the new file is in place,
// and no undo is registered, nor does it gate a change of [database]: that
// rotation reads and moves its database itself.
base::Result<std::string> applyTargetToDisk(Op& op, const config::Document& target, const WrittenConfig& written);

// Stage "restart + health check": restarts gitea.service under ctx and, when
// the Core has a health prober, waits until Gitea answers.
base::Status restartAndPing(Op& op, const base::Context& ctx);
// The same for the install whose app.ini is at configPath: the health check
// asks the port that file configures.
base::Status restartAndPingAt(Op& op, const base::Context& ctx, const std::string& configPath);

// For an undo: whether path still holds exactly the bytes this run wrote
// there. A file anyone changed since (Gitea, or an edit by hand) is not this
// run's to put back: it is named through op.LeftAlone and false comes back.
bool stillOurs(Op& op, const std::string& path, std::string_view wrote);

// Puts backup back over path (or removes path when backup is empty, that is
// when the change created it) and restarts gitea.service after a restore,
// only while path still holds wrote, the bytes the change put there.
// Reports only through "rollback: " warnings. Run it under a fresh context:
// a cancelled operation must still get Gitea back on the old file.
void rollbackConfigAt(Op& op, const base::Context& ctx, const std::string& path, const std::string& backup,
                      const std::string& wrote);
// The same at the Core's app.ini without the restart, for an undo that
// decides itself, from what the files say afterwards, whether Gitea may
// start.
void putBackConfig(Op& op, const std::string& backup, const std::string& wrote);

// Key references in messages: "[server] DOMAIN" / "server.DOMAIN", or the
// key alone in the headerless section.
std::string formatRef(std::string_view section, std::string_view key);
std::string argRef(std::string_view section, std::string_view key);

// "true" for a false spelling, "false" for a true one; any other text
// (including "yes", "on" and "tRUE") is the parser's error quoting it.
base::Result<std::string> flipBool(std::string_view text);

// A copy of current with one key set; current is left as it is.
base::Result<config::Document> cloneDocumentWithDelta(const config::Document& current,
                                                      std::string_view section,
                                                      std::string_view key,
                                                      std::string_view value);

// The shared tail of set and toggle: diff, dry run, write, restart, ping,
// rollback. Returns the Done summary or the error that ends the operation.
base::Result<std::string> applySingleKeyDelta(Op& op, const config::Document& current,
                                              const std::string& section, const std::string& key,
                                              const std::string& value, bool dryRun);

}  // namespace hovrel::core
