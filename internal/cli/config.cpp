/*
 * Turns parsed `hovrel config` command lines into an operation call or a printed listing. The
 * apply, sync-schema, set and toggle handlers refuse an empty template, version or key, then ask
 * RequireYes, then pass an options record to in.ops and render the result; they open no file
 * themselves. The get handler reads app.ini through parseAppIni and compares it with the built-in
 * catalog. Both listings mask values with secrets::Shown first and escape the finished line with
 * shownLine last. configCommands binds handlers, flags and help, and its flag names must match the
 * strings the handlers look up.
 */
#include "internal/cli/config.hpp"

#include <set>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/base/terminaltext.hpp"
#include "internal/cli/commands.hpp"
#include "internal/cli/confirm.hpp"
#include "internal/cli/render.hpp"
#include "internal/secrets/mask.hpp"

namespace hovrel::cli {

namespace {

// The raw literal keeps the backslash of \${X} as typed. It ends at the first closing parenthesis
// directly followed by a double quote, so that pair must not appear inside the text.
constexpr std::string_view kApplyLong =
    R"(Render the supplied template, compute the semantic diff against the host's
existing /etc/gitea/app.ini, and bring the file into the state the template
describes.

The template uses ${VAR} placeholders filled from repeatable --var KEY=VALUE
flags. A referenced variable that is not supplied is an error: an empty string
is never rendered silently. \${X} emits a literal ${X}.

Flow:
  1. read the template and substitute the variables
  2. parse the result as the target document
  3. parse the existing app.ini as the current document
  4. diff them and print one line per change
  5. stop here with --dry-run (nothing is written)
  6. write the target atomically; the previous file is kept as /etc/gitea/app.ini.bak
  7. restart gitea.service
  8. ping Gitea until it answers, or restore app.ini.bak and restart again

The backup stays on disk after a successful apply. To roll back by hand:
  sudo mv /etc/gitea/app.ini.bak /etc/gitea/app.ini
  sudo systemctl restart gitea

Secrets (INTERNAL_TOKEN, SECRET_KEY and the like) are not managed by this
command: they live in /etc/gitea/secrets.ini and are rotated with
`hovrel secrets`.

This is destructive and runs unattended; --yes confirms it, --dry-run previews
without writing.)";

// The download size is stated here, in the reason runSyncSchema gives to RequireYes and in the
// command's own --yes help, so the three change together.
constexpr std::string_view kSyncSchemaLong =
    R"(Download the Gitea source tarball of --version from Gitea's release download
host, verify its SHA-256 checksum and GPG signature, extract the embedded
custom/conf/app.example.ini while streaming, and cache it at
/var/lib/hovrel/schema-cache/<version>/app.example.ini.

The cache is per version and never deleted automatically; --refresh forces a
new download (for example on suspected corruption).

A sync downloads about 50 MB of tarball but writes only about 75 KB. Nothing
is restarted and no production configuration is touched. --yes allows the
roughly 50 MB of traffic.)";

// The undecorated form still passes through masking and escaping in printSingleKey, so `config get
// security.SECRET_KEY` prints asterisks rather than the stored value.
constexpr std::string_view kGetLong =
    R"(Print one or more keys of /etc/gitea/app.ini, optionally annotated with
Gitea's default from the built-in schema catalog.

Three shapes:
  hovrel config get                    every key whose current value differs
                                       from the Gitea default, one per line
  hovrel config get --show-defaults    every key the schema knows plus any
                                       extra keys of app.ini, each saying
                                       whether the value is your override or
                                       the schema default
  hovrel config get <section>.<KEY>    the value of one key on a single line
                                       without decoration (pipe-friendly), or
                                       labelled with --show-defaults

Keys of the header-less prologue (rare; Gitea uses them for AppPath,
AppWorkPath, RUN_USER and RUN_MODE) are queried without a dot:
  hovrel config get RUN_USER

Read-only: it never writes app.ini and never restarts Gitea.)";

// runSet itself checks only for an empty key and for confirmation. The key classes listed here are
// not tested in this handler, which hands section and key on to SetConfigKey.
constexpr std::string_view kSetLong =
    R"(Change one key of /etc/gitea/app.ini through the same backup, atomic write,
restart and health-check roll-back path as `hovrel config apply`: on a failed
health check the previous file is restored from app.ini.bak and Gitea is
restarted again.

Examples:
  hovrel config set server.DOMAIN git.example.com --yes
  hovrel config set server.HTTP_PORT 3001 --dry-run

Refused for two classes of keys:
  - secret keys managed by `hovrel secrets`: [security] INTERNAL_TOKEN,
    [security] SECRET_KEY, [oauth2] JWT_SECRET, [server] LFS_JWT_SECRET,
    [mailer] PASSWD, [database] PASSWD, [security] PASSWORD_HASH_ALGO, and
    [security] SECRET_KEY_URI, which names the file SECRET_KEY is read from
    (use `hovrel secrets rotate <TYPE>`)
  - compound keys that depend on accompanying keys: [database] DB_TYPE,
    [mailer] PROTOCOL, [session] PROVIDER, [cache] ADAPTER, [oauth2] ENABLED
    (use `hovrel config apply` with a template that updates all related keys
    together)

Afterwards, do not use Gitea's Site Administration pages to edit app.ini until
Gitea has reloaded it, or the web UI overwrites the value (last writer wins;
hovrel does not read-merge-write).

This is destructive and runs unattended; --yes confirms it, --dry-run previews.)";

constexpr std::string_view kToggleLong =
    R"(Read the current value at <section.KEY>, parse it as a boolean (true/false,
1/0, t/f and their case variants) and write the flipped value in lower-case
canonical form (true or false), atomically through the same path as
`hovrel config set`.

Examples:
  hovrel config toggle security.INSTALL_LOCK --yes
  hovrel config toggle service.DISABLE_REGISTRATION --dry-run

The output is always the lower-case canonical form whatever the input form
(TRUE, 1 and t all become false), as Gitea itself writes it, so successive
toggles do not drift.

Refused for keys absent from app.ini (initialise them first with
`hovrel config set <section.KEY> <true|false> --yes`), for non-boolean current
values (the parse error is shown with a hint at `hovrel config set`), and for
secret and compound keys (the same list as `hovrel config set`).

This is destructive and runs unattended; --yes confirms it, --dry-run previews.)";

// Shared by apply, set and toggle, whose handlers each read it by the name "dry-run" and copy it
// into their options record.
const Flag kDryRun{"dry-run", 0, FlagKind::Bool,
                   "compute and emit the diff without writing the file or restarting Gitea"};
// sync-schema declares a separate "yes" flag with its own help text, because it has no dry run and
// restarts nothing.
const Flag kYesWrite{"yes", 'y', FlagKind::Bool,
                     "confirm the destructive write+restart (ignored when --dry-run)"};

// A key of the headerless section has no bracketed prefix: {"", "RUN_USER"} gives "RUN_USER",
// {"server", "DOMAIN"} gives "[server] DOMAIN".
std::string label(const std::string& section, const std::string& key) {
  if (section.empty()) return key;
  return fmt::format("[{}] {}", section, key);
}

// " (default)" when the shown value is Gitea's default, else " (default: X)"
// when there is anything to show.
std::string annotation(bool isDefault, const std::string& def, const std::string& shown) {
  // Callers pass def and shown already masked, so whether they match cannot be decided here;
  // isDefault has to come from the raw values.
  if (isDefault) return " (default)";
  // A value "bar" with no known default still gets " (default: )", while an empty value with an
  // empty default gets no suffix.
  if (!def.empty() || !shown.empty()) return fmt::format(" (default: {})", def);
  return "";
}

// A config write has a preview, --dry-run, which its refusal offers.
constexpr std::string_view kOrPreview = " to proceed, or --dry-run to preview";
// RequireYes places this after the command's name and before "; pass --yes", so it must read as a
// verb phrase without a final stop.
constexpr std::string_view kRewritesAppIni = "rewrites /etc/gitea/app.ini and restarts gitea";

// The template is not read here; only its path goes to ApplyConfig. AllowSecretsRewrite is fixed
// to false, and no flag of the command changes it.
base::Status runApply(const Invocation& in) {
  const std::string& tmpl = in.flags.Text("template");
  // The parser reports an absent --template by itself; this check catches one given as an empty
  // string.
  if (tmpl.empty()) return base::Failf("--template is required");
  // Confirmation comes before the variables are parsed, so a command with neither --yes nor
  // --dry-run gets this refusal even if a --var is malformed.
  if (auto s = RequireYes(in, kRewritesAppIni, kOrPreview); !s) return s;
  auto vars = parseVars(in.flags.TextList("var"));
  if (!vars) return base::Fail(vars.error());
  return RenderEvents(in.out, in.ops.ApplyConfig(in.ctx, {.TemplatePath = tmpl,
                                                          .Vars = std::move(*vars),
                                                          .DryRun = in.flags.Bool("dry-run"),
                                                          .AllowSecretsRewrite = false}));
}

// The version travels on exactly as typed, so "v1.27.0" keeps its leading "v".
base::Status runSyncSchema(const Invocation& in) {
  const std::string& version = in.flags.Text("version");
  if (version.empty()) return base::Failf("--version is required (e.g. --version 1.26.2)");
  // The closing phrase is left at its default here, since there is no --dry-run to offer.
  if (auto s = RequireYes(in, "downloads ~50 MB"); !s) return s;
  return RenderEvents(in.out,
                      in.ops.SyncSchema(in.ctx, {.Version = version, .Refresh = in.flags.Bool("refresh")}));
}

// Works without RequireYes and asks in.ops only for the default path; --path replaces that. With
// no argument it lists keys, otherwise it prints the one named.
base::Status runGet(const Invocation& in) {
  std::string path = in.flags.Text("path");
  if (path.empty()) path = in.ops.ConfigPath();
  auto doc = parseAppIni(path);
  if (!doc) return base::Fail(doc.error());
  const schema::Catalog& catalog = schema::BuiltinCatalog();
  bool showDefaults = in.flags.Bool("show-defaults");
  if (in.args.empty()) return printAllKeys(in.out, *doc, catalog, showDefaults);
  auto [section, key] = splitKeyRef(in.args[0]);
  return printSingleKey(in.out, *doc, catalog, section, key, showDefaults);
}

// The command is declared with ExactArgs(2), so both in.args[0] and in.args[1] exist. An empty
// value is accepted, an empty key is not.
base::Status runSet(const Invocation& in) {
  auto [section, key] = splitKeyRef(in.args[0]);
  // "server." splits into {"server", ""} and is refused here, before confirmation is considered.
  if (key.empty()) return base::Failf("first argument must be <section.KEY> or <KEY> (got empty key)");
  if (auto s = RequireYes(in, kRewritesAppIni, kOrPreview); !s) return s;
  return RenderEvents(in.out, in.ops.SetConfigKey(in.ctx, {.Section = section,
                                                           .Key = key,
                                                           .Value = in.args[1],
                                                           .DryRun = in.flags.Bool("dry-run")}));
}

// Passes no value along, because the new one depends on the current content of app.ini, which this
// handler does not read.
base::Status runToggle(const Invocation& in) {
  auto [section, key] = splitKeyRef(in.args[0]);
  if (key.empty()) return base::Failf("argument must be <section.KEY> or <KEY> (got empty key)");
  if (auto s = RequireYes(in, kRewritesAppIni, kOrPreview); !s) return s;
  return RenderEvents(in.out, in.ops.ToggleConfigKey(
                                  in.ctx, {.Section = section, .Key = key, .DryRun = in.flags.Bool("dry-run")}));
}

// app.ini is git's: each key goes out on one line with its controls escaped.
std::string shownLine(std::string_view text) { return base::TerminalLine(text) + "\n"; }

}  // namespace

// The key part may itself contain dots: "a.b.c" gives {"a", "b.c"}. A trailing dot gives an empty
// key, which the set and toggle handlers reject; a leading dot means the headerless section, as in
// ".RUN_USER".
std::pair<std::string, std::string> splitKeyRef(const std::string& ref) {
  size_t dot = ref.find('.');
  if (dot == std::string::npos) return {"", ref};
  return {ref.substr(0, dot), ref.substr(dot + 1)};
}

// The first bad entry ends the parse, so a caller gets either the complete map or an error. No
// --var at all gives an empty map.
base::Result<std::map<std::string, std::string>> parseVars(const std::vector<std::string>& vars) {
  std::map<std::string, std::string> out;
  for (const std::string& entry : vars) {
    size_t eq = entry.find('=');
    // An "=" in first place would mean an empty variable name. One in last place is fine: "A="
    // sets A to the empty string.
    if (eq == std::string::npos || eq == 0) {
      return base::Failf("--var {}: expected KEY=VALUE", base::Quote(entry));
    }
    std::string key = entry.substr(0, eq);
    // Without this test emplace would silently keep the first value, so A=1 followed by A=2 would
    // render 1.
    if (out.contains(key)) return base::Failf("--var {} supplied twice", key);
    // Taking the rest of the entry keeps later "=" signs: "B=x=y,z" stores "x=y,z" under B.
    out.emplace(std::move(key), entry.substr(eq + 1));
  }
  return out;
}

// app.ini is git's: read without following a link git could plant, and a
// FIFO there fails at once instead of hanging the read.
base::Result<config::Document> parseAppIni(const std::string& path) {
  auto data = base::ReadRegularFile(path);
  // The path prefix is added even though the reader's own error may name the path too, so a
  // missing file is reported with the path twice.
  if (!data) return base::Failf("open {}: {}", path, data.error());
  auto doc = config::ParseBytes(*data);
  if (!doc) return base::Failf("parse {}: {}", path, doc.error());
  return std::move(*doc);
}

// The bare form needs the key to be in app.ini, while the labelled form also accepts a key known
// only to the schema. Every failure is returned as an error with nothing written.
base::Status printSingleKey(Output& out, const config::Document& doc, const schema::Catalog& schema,
                            const std::string& section, const std::string& key, bool showDefaults) {
  auto value = doc.Value(section, key);
  auto spec = schema.Lookup(section, key);
  // Past this point at least one of value and spec is present, which the fallback to def further
  // down relies on.
  if (!value && !spec) return base::Failf("{} not found in app.ini or schema", label(section, key));
  if (!showDefaults) {
    if (!value) {
      return base::Failf("{} not set in app.ini (use --show-defaults to show Gitea's default)",
                         label(section, key));
    }
    return out.Write(shownLine(secrets::Shown(section, key, *value)));
  }
  std::string def = spec ? spec->DefaultValue : "";
  // Compared on raw values, since masking could make two different secrets look equal. Without a
  // schema entry the result is false even for an empty value, although def is then empty as well.
  bool isDefault = spec && (!value || *value == def);
  // For HTTP_PORT absent from app.ini with a schema default of 3000, this shows "3000" and the
  // suffix becomes " (default)".
  std::string shown = value ? *value : def;
  return out.Write(shownLine(fmt::format("{} = {}{}", label(section, key), secrets::Shown(section, key, shown),
                                         annotation(isDefault, secrets::Shown(section, key, def),
                                                    secrets::Shown(section, key, shown)))));
}

// Runs in two passes: catalog keys in catalog order, then the document's remaining keys. The first
// failed write ends the listing and is returned.
base::Status printAllKeys(Output& out, const config::Document& doc, const schema::Catalog& schema,
                          bool showDefaults) {
  // Serves both passes: it drops repeated catalog entries in the first and marks keys to skip in
  // the second.
  std::set<schema::KeyRef> known;
  for (const schema::KeyRef& ref : schema.AllKeys()) {
    // The insert has to precede the default check below. Otherwise a key hidden for matching its
    // default would come back in the second pass as one the schema does not know.
    if (!known.insert(ref).second) continue;
    auto value = doc.Value(ref.Section, ref.Key);
    auto spec = schema.Lookup(ref.Section, ref.Key);
    std::string def = spec ? spec->DefaultValue : "";
    // An absent key counts as default, so without showDefaults it is left out just like one set to
    // the default value.
    bool isDefault = !value || *value == def;
    if (isDefault && !showDefaults) continue;
    std::string shown = value ? *value : def;
    const std::string& s = ref.Section;
    const std::string& k = ref.Key;
    if (auto w = out.Write(shownLine(fmt::format("{} = {}{}", label(s, k), secrets::Shown(s, k, shown),
                                                 annotation(isDefault, secrets::Shown(s, k, def),
                                                            secrets::Shown(s, k, shown)))));
        !w) {
      return w;
    }
  }
  // These keys have no default to compare with, so they are printed whatever showDefaults says.
  for (const std::string& section : doc.Sections()) {
    for (const std::string& key : doc.SortedKeys(section)) {
      if (known.contains(schema::KeyRef{section, key})) continue;
      // The dereference relies on the key having come from the document's own list for that
      // section.
      std::string value = secrets::Shown(section, key, *doc.Value(section, key));
      // Gives the same suffix as annotation with an empty default: "bar" gets " (default: )", an
      // empty value gets nothing.
      std::string line = shownLine(fmt::format("{} = {}{}", label(section, key), value,
                                               value.empty() ? "" : " (default: )"));
      if (auto w = out.Write(line); !w) return w;
    }
  }
  return base::Ok();
}

// The bare "config" entry has no handler and only groups the others. Designated initialisers must
// follow the declaration order of Command's members. The positional limits matter to the handlers,
// which index in.args without checking its size.
std::vector<Command> configCommands() {
  return {
      {.Path = {"config"},
       .Use = "config",
       .Short = "Manage Gitea app.ini declaratively (apply, dry-run)"},
      {.Path = {"config", "apply"},
       .Use = "apply",
       .Short = "Apply a templated app.ini to /etc/gitea/app.ini",
       .Long = std::string(kApplyLong),
       .Positional = kAnyArgs,
       .Flags = {{"template", 0, FlagKind::Text,
                  "path to the app.ini.tmpl with ${VAR} placeholders (required)", true},
                 {"var", 0, FlagKind::TextList, "template substitution as KEY=VALUE; repeatable"},
                 kDryRun,
                 kYesWrite},
       .Run = runApply},
      {.Path = {"config", "sync-schema"},
       .Use = "sync-schema",
       .Short = "Download and cache Gitea's app.example.ini for a specific version",
       .Long = std::string(kSyncSchemaLong),
       .Positional = kAnyArgs,
       .Flags = {{"version", 0, FlagKind::Text,
                  "Gitea version to sync the schema for, e.g. 1.26.2 (required)", true},
                 {"refresh", 0, FlagKind::Bool,
                  "force a re-download even if a cache entry already exists"},
                 {"yes", 'y', FlagKind::Bool, "confirm the ~50 MB tarball download"}},
       .Run = runSyncSchema},
      {.Path = {"config", "get"},
       .Use = "get [section.KEY]",
       .Short = "Print current Gitea config values",
       .Long = std::string(kGetLong),
       .Positional = MaxArgs(1),
       .Flags = {{"path", 0, FlagKind::Text,
                  "path to app.ini (default /etc/gitea/app.ini; override for testing)"},
                 {"show-defaults", 0, FlagKind::Bool,
                  "include keys whose value matches the Gitea default; print default alongside "
                  "override"}},
       .Run = runGet},
      {.Path = {"config", "set"},
       .Use = "set <section.KEY> <value>",
       .Short = "Atomically change one key in /etc/gitea/app.ini",
       .Long = std::string(kSetLong),
       .Positional = ExactArgs(2),
       .Flags = {kDryRun, kYesWrite},
       .Run = runSet},
      {.Path = {"config", "toggle"},
       .Use = "toggle <section.KEY>",
       .Short = "Flip a boolean key in /etc/gitea/app.ini",
       .Long = std::string(kToggleLong),
       .Positional = ExactArgs(1),
       .Flags = {kDryRun, kYesWrite},
       .Run = runToggle},
  };
}

}  // namespace hovrel::cli
