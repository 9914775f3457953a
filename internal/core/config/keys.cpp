// Single-key set and boolean toggle: one key changed without a template,
// through the change engine's tail.

#include "internal/base/gotext.hpp"
#include "internal/core/config/engine.hpp"
#include "internal/core/core.hpp"
#include "internal/secrets/mask.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::core {
namespace {

// The refusals that need no app.ini: they come before it is read.
base::Status refuseKey(std::string_view op, const std::string& section, const std::string& key) {
  if (key.empty()) return base::Failf("core: {}: Key is required", op);
  // The managed-key test comes before the compound one, so a key that is both gets the hint to
  // rotate it, not the hint to use a batched apply.
  if (secrets::IsManagedKey(section, key)) {
    return base::Failf("core: {} is managed by hovrel secrets; try: hovrel secrets rotate <TYPE>",
                       formatRef(section, key));
  }
  if (config::IsCompoundKey(section, key)) {
    return base::Failf(
        "core: {} is a compound key (changing it requires updating accompanying keys in the same "
        "section); use `hovrel config apply` for batched changes",
        formatRef(section, key));
  }
  return base::Ok();
}

// Shared by flipBool and toggleKey, so a masked value is refused in the same words as a plain one.
base::Error boolSyntaxError(std::string_view text) {
  return base::Errorf("parsing {}: invalid syntax", base::Quote(text));
}

// Refuses first, then parses app.ini, then hands the parsed document on; a refused key therefore
// costs no file read and emits no diff.
base::Result<std::string> setKey(Op& op, const SetConfigKeyOpts& opts) {
  if (auto s = refuseKey("SetConfigKey", opts.Section, opts.Key); !s) return s.error();
  auto current = parseCurrentAppINI(op);
  if (!current) return current.error();
  return applySingleKeyDelta(op, *current, opts.Section, opts.Key, opts.Value, opts.DryRun);
}

base::Result<std::string> toggleKey(Op& op, const ToggleConfigKeyOpts& opts) {
  if (auto s = refuseKey("ToggleConfigKey", opts.Section, opts.Key); !s) return s.error();
  auto current = parseCurrentAppINI(op);
  if (!current) return current.error();
  // A toggle needs a present value to flip. An absent key is refused rather than taken as false,
  // and the hint spells the key in the form the set command takes.
  auto value = current->Value(opts.Section, opts.Key);
  if (!value) {
    return base::Failf(
        "core: {} is not set in app.ini; initialise it first with `hovrel config set {} "
        "<true|false>`",
        formatRef(opts.Section, opts.Key), argRef(opts.Section, opts.Key));
  }
  auto flipped = flipBool(*value);
  if (!flipped) {
    // The parser quotes the text it refused; a secret's text must not reach
    // the message that way either.
    const std::string shown = secrets::Shown(opts.Section, opts.Key, *value);
    // When masking left the text alone, the parser's own error is kept. When it changed the text,
    // the error is rebuilt around the masked form, since the original one quotes the raw value.
    base::Error cause = shown == *value ? flipped.error() : boolSyntaxError(shown);
    return base::Failf(
        "core: {} = {} is not a boolean (ParseBool: {}); use `hovrel config set` for non-bool "
        "values",
        formatRef(opts.Section, opts.Key), base::Quote(shown), cause);
  }
  // What is written is the plain word from flipBool, not the old spelling: a key holding "T"
  // becomes "false", and one holding "0" becomes "true".
  return applySingleKeyDelta(op, *current, opts.Section, opts.Key, *flipped, opts.DryRun);
}

}  // namespace

// The form used in messages: section "server" and key "DOMAIN" give "[server] DOMAIN", and an
// empty section gives the bare key.
std::string formatRef(std::string_view section, std::string_view key) {
  if (section.empty()) return std::string(key);
  return fmt::format("[{}] {}", section, key);
}

// The form used as a command argument: the same pair gives "server.DOMAIN".
std::string argRef(std::string_view section, std::string_view key) {
  if (section.empty()) return std::string(key);
  return fmt::format("{}.{}", section, key);
}

base::Result<std::string> flipBool(std::string_view text) {
  // The match is exact and case-sensitive, with no trimming, so "tRUE", "yes" and " true" fall
  // through both lists to the syntax error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return std::string("false");
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return std::string("true");
  }
  return base::Fail(boolSyntaxError(text));
}

// Copies the document by serialising and parsing it again, then sets the one key in the copy. The
// original stays untouched, which applySingleKeyDelta relies on to diff old against new.
base::Result<config::Document> cloneDocumentWithDelta(const config::Document& current,
                                                      std::string_view section,
                                                      std::string_view key,
                                                      std::string_view value) {
  auto bytes = current.Bytes();
  if (!bytes) return base::Failf("core: serialising current app.ini: {}", bytes.error());
  auto doc = config::ParseBytes(*bytes);
  if (!doc) return base::Failf("core: re-parsing current app.ini: {}", doc.error());
  if (auto s = doc->Set(section, key, value); !s) {
    return base::Failf("core: applying single-key delta: {}", s.error());
  }
  return std::move(*doc);
}

base::Result<std::string> applySingleKeyDelta(Op& op, const config::Document& current,
                                              const std::string& section, const std::string& key,
                                              const std::string& value, bool dryRun) {
  auto target = cloneDocumentWithDelta(current, section, key, value);
  if (!target) return target.error();
  // The diff is emitted before the dry-run exit, so a dry run reports its changes too.
  std::vector<config::Change> changes = emitDiff(op, current, *target);
  // Tested before the no-change case: a dry run that sets a key to its present value answers "0
  // change(s)", not "no change".
  if (dryRun) return fmt::format("dry-run: {} change(s) — no files written", changes.size());
  // The result texts below use this masked form, so a secret's value stays out of them.
  const std::string shown = base::Quote(secrets::Shown(section, key, value));
  // Without a difference the operation ends here, sparing a write and a service restart.
  if (changes.empty()) return fmt::format("no change: {} = {} already", formatRef(section, key), shown);
  if (auto backup = applyTargetToDisk(op, *target); !backup) return backup.error();
  // The restart follows the write so that the service comes up with the new file. The closing
  // "set" message is reached only when both steps succeeded.
  if (auto s = restartAndPing(op, op.Ctx()); !s) return s.error();
  return fmt::format("set {} = {} in {}", formatRef(section, key), shown, op.core()->paths().Config);
}

base::Result<EventQueue> Core::SetConfigKey(const base::Context& ctx, SetConfigKeyOpts opts) const {
  // The lambda takes the options over by move, so the operation does not depend on the caller's
  // object.
  return Start(shared_from_this(), ctx,
               {.capacity = kQueueCapacity, .lock = LockRule::First, .writesGiteaConfig = true},
               [opts = std::move(opts)](Op& op) { return setKey(op, opts); });
}

base::Result<EventQueue> Core::ToggleConfigKey(const base::Context& ctx,
                                               ToggleConfigKeyOpts opts) const {
  return Start(shared_from_this(), ctx,
               {.capacity = kQueueCapacity, .lock = LockRule::First, .writesGiteaConfig = true},
               [opts = std::move(opts)](Op& op) { return toggleKey(op, opts); });
}

}  // namespace hovrel::core
