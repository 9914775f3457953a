// The secrets commands: generate the four managed secrets, check them, and
// rotate one of them through the operator's app.ini template.

#include <fmt/format.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/confirm.hpp"
#include "internal/cli/config.hpp"
#include "internal/cli/render.hpp"
#include "internal/gitea/secretcrypto/secretcrypto.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::cli {

namespace {

// Used as it stands, without passing through fmt, so a brace written here would be printed as one
// brace. The text starts right after the opening parenthesis to keep a blank line off the top of
// the page. A closing parenthesis followed directly by a double quote would end the literal early.
constexpr std::string_view kGenerateLong =
    R"(Generate fresh values for the four managed secrets (SECRET_KEY,
INTERNAL_TOKEN, JWT_SECRET, LFS_JWT_SECRET) by delegating to the installed Gitea
binary's 'gitea generate secret <TYPE>' subcommand, and write them to
/etc/gitea/secrets.ini (mode 0640).

It does not restart Gitea: generated secrets take effect only once they are
mixed into app.ini and Gitea is restarted, which is what
`hovrel secrets rotate` does. For a first install:

  sudo hovrel gitea install --yes
  sudo hovrel secrets generate --yes
  # reference the generated values in app.ini, then
  sudo systemctl restart gitea

Never commit the generated secrets to your configuration repository.

By default an existing secrets.ini is not overwritten, because that would
invalidate every active session, 2FA binding and OAuth grant on the instance;
--force does exactly that.

This runs unattended; --yes confirms it.)";

// Also printed unformatted. The quoted placeholder words are fine inside the raw literal as long
// as no closing parenthesis comes directly before a double quote.
constexpr std::string_view kCheckLong =
    R"(Read /etc/gitea/secrets.ini and verify that each of the four managed secrets
(SECRET_KEY, INTERNAL_TOKEN, JWT_SECRET, LFS_JWT_SECRET) is present and is no
well-known placeholder such as "your-secret-key", "changeme" or "REPLACE_ME".

Missing or stub values produce one warning per problem; a clean check exits 0
with one confirmation line. A missing secrets.ini is an explicit failure:
create it with `hovrel secrets generate`.)";

// A format text: {min} and {max} are the verified Gitea range; braces doubled.
constexpr std::string_view kRotateLong =
    R"(Rotate one of the four managed secrets. TYPE is one of SECRET_KEY,
INTERNAL_TOKEN, JWT_SECRET, LFS_JWT_SECRET (the names of Gitea's
"generate secret" subcommand).

Flow:
  1. read the current /etc/gitea/secrets.ini
  2. generate a fresh value for TYPE; the other three keep their values
  3. back up secrets.ini to secrets.ini.bak and write the updated file
  4. render --template with your --var values plus the four secret values,
     injected under their own names (${{SECRET_KEY}} and so on)
  5. apply the rendered app.ini (backup to app.ini.bak, atomic write)
  6. restart gitea.service
  7. ping Gitea until it answers

On any failure after secrets.ini was written, both secrets.ini and app.ini roll
back to their .bak files and Gitea is restarted again; both backups stay on
disk.

Rotating SECRET_KEY invalidates every active session, 2FA binding and OAuth
grant, which is the point of rotating a leaked secret. SECRET_KEY is also
special: Gitea encrypts a class of database rows under it (Actions secrets,
2FA seeds, webhook authorization headers, LDAP bind passwords, migration task
credentials) and has no built-in key rotation. The rotation therefore stops
hard when it would orphan such a row, unless one of these is given:

  --reencrypt                            the safe path: stop Gitea, back up the
                                         database, re-encrypt the rows, restart,
                                         health-check; everything is rolled back
                                         on failure, the database where possible
  --orphan-encrypted-data-i-understand   skip the migration and accept the data
                                         loss

--reencrypt is verified only for Gitea {min} to {max} and refuses an installed
Gitea outside that range, or one whose version cannot be determined, unless
--reencrypt-unverified-version-i-understand accepts the risk.
--orphan-encrypted-data-i-understand does not bypass that test: the two cover
different risks.

--dry-run reports what --reencrypt would change (counts per site, and the
affected table, primary key and field, never a value) without stopping,
writing or restarting anything. It never refuses outside the verified range,
but warns that its counts may be incomplete.

--reencrypt, --dry-run and --reencrypt-unverified-version-i-understand apply to
SECRET_KEY only and are refused for the other three.

This is destructive and runs unattended; --yes confirms it. --dry-run writes
nothing and needs no --yes.)";

// Overwriting an existing file is not decided here: Force is handed on and the operation judges
// it. --force does not count as confirmation, so `secrets generate --force` without --yes is still
// refused.
base::Status runGenerate(const Invocation& in) {
  // RequireYes puts the command's name before this phrase and its own ending after it, giving
  // "hovrel secrets generate writes /etc/gitea/secrets.ini; pass --yes to proceed". The phrase
  // therefore has to start with a verb and carry no full stop.
  if (auto s = RequireYes(in, "writes /etc/gitea/secrets.ini"); !s) return s;
  // RenderEvents prints the operation's events to in.out and returns a failed event as the
  // command's status, so nothing has to be checked after it.
  return RenderEvents(in.out, in.ops.GenerateSecrets(in.ctx, {.Force = in.flags.Bool("force")}));
}

// Has no RequireYes because checking writes nothing, and its row declares no --yes flag either.
base::Status runCheck(const Invocation& in) { return RenderEvents(in.out, in.ops.CheckSecrets(in.ctx)); }

// The refusals in this order: confirmation, secret type, template, --var.
// Which flag applies to which secret is the operation's to judge.
base::Status runRotate(const Invocation& in) {
  // The third argument replaces the default ending " to proceed", which is why it repeats those
  // words before naming --dry-run. An invocation with --dry-run and no --yes gets past this point.
  // The acknowledgement flags do not: --reencrypt together with both long acknowledgements is
  // still refused without --yes.
  if (auto s = RequireYes(in, "restarts Gitea", " to proceed (or --dry-run, which needs no confirmation)"); !s) {
    return s;
  }
  // Reading args[0] relies on ExactArgs(1) in the rotate row; loosening that rule would allow an
  // empty list to reach this line. The match is exact, so "secret_key" and "JWT_SECRET " with a
  // trailing blank are both refused.
  auto key = secrets::ParseSecretKey(in.args[0]);
  if (!key) return base::Fail(key.error());
  const std::string& tmpl = in.flags.Text("template");
  // A missing --template never gets this far, since the flag is marked required and the parser
  // refuses first. This catches the flag given with an empty value, as in --template "".
  if (tmpl.empty()) {
    // The doubled braces are format escapes; the user sees ${SECRET_KEY}.
    return base::Failf("--template is required (the app.ini.tmpl with ${{SECRET_KEY}} placeholders)");
  }
  // Each entry is split at its first equals sign, so DOMAIN=git.example.com=1 gives the value
  // "git.example.com=1" and EMPTY= gives an empty value. An entry without an equals sign, or a key
  // given twice, is an error. A key named after a managed secret passes here and is left to the
  // operation.
  auto vars = parseVars(in.flags.TextList("var"));
  if (!vars) return base::Fail(vars.error());
  // The designated initialisers must keep the order in which the option record declares its
  // fields, or this does not compile. key and vars are moved from here, so they must not be read
  // afterwards. Flag combinations go through unjudged, for example --reencrypt with JWT_SECRET.
  return RenderEvents(in.out, in.ops.RotateSecret(
                                  in.ctx, {.Key = std::move(*key),
                                           .TemplatePath = tmpl,
                                           .Vars = std::move(*vars),
                                           .OrphanAck = in.flags.Bool("orphan-encrypted-data-i-understand"),
                                           .Reencrypt = in.flags.Bool("reencrypt"),
                                           .DryRun = in.flags.Bool("dry-run"),
                                           .ReencryptUnverifiedAck =
                                               in.flags.Bool("reencrypt-unverified-version-i-understand")}));
}

}  // namespace

// Builds the rows for the secrets group and its three subcommands. The group row has no Run, so a
// bare `hovrel secrets` prints its help page. A flag entry gives the long name, the short letter
// or 0 for none, the kind and the help text; the trailing true on template makes the parser insist
// on it. kAnyArgs lets extra words through, and the handlers of those rows ignore them. Only the
// rotate text goes through fmt::format, and fmt::runtime moves its check to run time, so a stray
// single brace there would throw while this table is being built.
std::vector<Command> secretsCommands() {
  return {
      {.Path = {"secrets"},
       .Use = "secrets",
       .Short = "Generate, check and rotate Gitea's managed secrets"},
      {.Path = {"secrets", "generate"},
       .Use = "generate",
       .Short = "Generate fresh secrets and write them to /etc/gitea/secrets.ini",
       .Long = std::string(kGenerateLong),
       .Positional = kAnyArgs,
       .Flags = {{"force", 0, FlagKind::Bool,
                  "overwrite an existing /etc/gitea/secrets.ini (invalidates every session, 2FA binding and "
                  "OAuth grant)"},
                 {"yes", 'y', FlagKind::Bool, "confirm the destructive write"}},
       .Run = runGenerate},
      {.Path = {"secrets", "check"},
       .Use = "check",
       .Short = "Verify that /etc/gitea/secrets.ini contains real values",
       .Long = std::string(kCheckLong),
       .Positional = kAnyArgs,
       .Run = runCheck},
      {.Path = {"secrets", "rotate"},
       .Use = "rotate <TYPE>",
       .Short = "Generate a fresh value for one secret and re-apply app.ini",
       .Long = fmt::format(fmt::runtime(kRotateLong), fmt::arg("min", secretcrypto::VerifiedGiteaMinorMin),
                           fmt::arg("max", secretcrypto::VerifiedGiteaMinorMax)),
       .Positional = ExactArgs(1),
       .Flags = {{"template", 0, FlagKind::Text,
                  "path to the app.ini.tmpl with ${SECRET_KEY}/${INTERNAL_TOKEN}/${JWT_SECRET}/${LFS_JWT_SECRET} "
                  "placeholders (required)",
                  true},
                 {"var", 0, FlagKind::TextList,
                  "operator template variables as KEY=VALUE; repeatable. The four secret keys themselves are "
                  "auto-injected and must not appear here."},
                 {"yes", 'y', FlagKind::Bool, "confirm the destructive rotation + restart"},
                 {"orphan-encrypted-data-i-understand", 0, FlagKind::Bool,
                  "proceed with SECRET_KEY rotation even though it will orphan existing encrypted data; you "
                  "accept the data loss"},
                 {"reencrypt", 0, FlagKind::Bool,
                  "safely rotate SECRET_KEY: re-encrypt existing DB data (Actions secrets, 2FA, webhooks, LDAP, "
                  "task creds) from the old key to the new one, with backup and rollback (sqlite/mysql/postgres); "
                  "SECRET_KEY only"},
                 {"dry-run", 0, FlagKind::Bool,
                  "report what a SECRET_KEY --reencrypt would change, without modifying anything; SECRET_KEY only"},
                 {"reencrypt-unverified-version-i-understand", 0, FlagKind::Bool,
                  "proceed with --reencrypt even though the installed Gitea version is outside (or can't be "
                  "matched against) secretcrypto's manually-verified envelope; you accept the risk of silent "
                  "data corruption"}},
       .Run = runRotate},
  };
}

}  // namespace hovrel::cli
