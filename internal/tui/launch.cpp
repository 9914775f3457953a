/*
 * Builds the confirmation screens for the secrets, doctor and self-update operations, plus a
 * two-step screen that rotates one secret. The plain ones share a class made of a title, fixed
 * text and a closure that calls the core; Enter hands that closure to a new progress screen and
 * returns its start command with it. Rotation first picks a key, then asks for a template path,
 * and launches the same way once the path is accepted. Building or drawing a screen starts no
 * operation. Screens keep a pointer to the Env, which must outlive them.
 */
#include "internal/tui/launch.hpp"

#include "internal/core/secrets/options.hpp"
#include "internal/dlhost/client.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/tui/config.hpp"

namespace hovrel::tui {

// Takes the text and the closure by value and moves them in, but keeps only the address of env, so
// a temporary Env must not be passed.
LaunchScreen::LaunchScreen(const Env& env, std::string title, std::vector<std::string> lines,
                           std::string progressTitle, OpLauncher launch)
    : env_(&env),
      title_(std::move(title)),
      lines_(std::move(lines)),
      progressTitle_(std::move(progressTitle)),
      launch_(std::move(launch)) {}

// Any message that isn't the Enter binding gives an empty step, which leaves the screen as it is.
// The title and closure are passed on without a move, so this screen still holds both afterwards.
Step LaunchScreen::Update(const Msg& msg) {
  if (!env_->Keys.Enter.Matches(KeyOf(msg))) return {};
  auto p = std::make_unique<OpProgressScreen>(*env_, progressTitle_, launch_);
  // Has to run before p is moved into the step. Members of a braced initialiser are evaluated in
  // order, so calling Init inside it, after Next, would use an empty pointer.
  Cmd init = p->Init();
  return {.Next = std::move(p), .Command = std::move(init)};
}

// Puts a newline between lines and one at the end, so an empty string in the list shows as a blank
// line.
std::string LaunchScreen::View() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) out += (i ? "\n" : "") + lines_[i];
  return out + "\n";
}

std::string HostOf(std::string_view url) {
  if (size_t p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  // The scheme has to be gone by now, since its own colon would otherwise end the host too early.
  if (size_t p = url.find_first_of("/:?#"); p != std::string_view::npos) url = url.substr(0, p);
  return std::string(url);
}

// Called while a screen's text is being put together, so the host shown is fixed when the screen
// is built and isn't looked up again on redraw.
std::string SelfUpdateHostName() { return HostOf(dlhost::ResolveBaseURL("")); }

// The closure copies the operations pointer out of env instead of capturing the reference, so it
// can run long after this function has returned. The operations object itself must still exist
// then. The other builders below do the same.
std::unique_ptr<LaunchScreen> NewSecretsGenerateScreen(const Env& env) {
  return std::make_unique<LaunchScreen>(
      env, "hovrel — Secrets generate",
      std::vector<std::string>{
          "You are about to generate fresh values for the four secrets",
          "hovrel manages and write them to /etc/gitea/secrets.ini:",
          "",
          "  [security] SECRET_KEY",
          "  [security] INTERNAL_TOKEN",
          "  [oauth2]   JWT_SECRET",
          "  [server]   LFS_JWT_SECRET",
          "",
          "This is the same flow as `hovrel secrets generate --yes`.",
          "Gitea is NOT restarted by this op — the new values only take",
          "effect once they're mixed into app.ini and Gitea is restarted",
          "(use Rotate for that combined flow).",
          "",
          "If /etc/gitea/secrets.ini already exists this fails safe —",
          "overwriting would invalidate every session / 2FA binding /",
          "OAuth grant. For emergency rotation use the CLI:",
          "  hovrel secrets generate --force --yes",
          "",
          "Press Enter to start; Esc to back out.",
      },
      "Secrets generate", [ops = env.Ops](const base::Context& ctx) {
        // Force is fixed to false, in line with the text above, which sends the user to the
        // command line for overwriting existing secrets. Changing it here would make that text
        // wrong.
        return ops->GenerateSecrets(ctx, core::SecretsGenerateOpts{.Force = false});
      });
}

// The core call takes nothing but the context, so there is no option here that could turn the
// check into a write.
std::unique_ptr<LaunchScreen> NewSecretsCheckScreen(const Env& env) {
  return std::make_unique<LaunchScreen>(
      env, "hovrel — Secrets check",
      std::vector<std::string>{
          "Read /etc/gitea/secrets.ini and verify each of the four",
          "hovrel-managed secrets is present and is not a well-known",
          "placeholder (\"your-secret-key\", \"changeme\", ...).",
          "",
          "Read-only — no files are written, Gitea is not restarted.",
          "Same flow as `hovrel secrets check`.",
          "",
          "Missing or stub values produce one warning per problem;",
          "a clean check ends with a single confirmation line.",
          "",
          "Press Enter to run; Esc to back out.",
      },
      "Secrets check", [ops = env.Ops](const base::Context& ctx) { return ops->CheckSecrets(ctx); });
}

// The download host in the text is derived from the constant in the Gitea settings, so it follows
// a change there. The other paths and unit names are plain text and have to be kept in step by
// hand.
std::unique_ptr<LaunchScreen> NewDoctorRunScreen(const Env& env) {
  return std::make_unique<LaunchScreen>(
      env, "hovrel — Doctor run",
      std::vector<std::string>{
          "Run the host-prerequisites probe and report PASS / WARN /",
          "FAIL per check. Same flow as `hovrel doctor` — read-only,",
          "nothing is written, no services touched.",
          "",
          "Three groups of checks:",
          "  - host prereqs (systemd, outbound HTTPS to " + HostOf(gitea::kDownloadBaseURL) + ",",
          "    disk free at /var/lib, effective UID)",
          "  - installed Gitea (binary, app.ini parseable, secrets.ini,",
          "    gitea.service active) — SKIPped if no /usr/local/bin/gitea",
          "  - installed runner (binary, .runner registration,",
          "    gitea-runner.service) — SKIPped if no /usr/local/bin/gitea-runner",
          "",
          "Press Enter to start; Esc to back out.",
      },
      "Doctor run", [ops = env.Ops](const base::Context& ctx) { return ops->Doctor(ctx, core::DoctorOpts{}); });
}

// Passes the same default options as the plain doctor run; what makes this one change the host is
// the different core method. The text lists the possible changes, so a new remediation in the core
// needs a line here too.
std::unique_ptr<LaunchScreen> NewDoctorFixScreen(const Env& env) {
  return std::make_unique<LaunchScreen>(
      env, "hovrel — Doctor fix",
      std::vector<std::string>{
          "Run the doctor probe, then attempt known remediations for",
          "any FAILed check and re-run the full probe to verify. Same",
          "flow as `hovrel doctor --fix --yes`.",
          "",
          "This MAY modify the host:",
          "  - if outbound HTTPS FAILs → `apt install ca-certificates`",
          "    via the host package manager (idempotent — if the real",
          "    cause was DNS or a firewall the install is a no-op)",
          "  - if a SECRET_KEY re-encryption did not finish → stops",
          "    Gitea, moves every encrypted row under the key app.ini",
          "    names (from the record in /var/lib/hovrel), makes",
          "    secrets.ini agree, starts Gitea again",
          "  - if /etc/gitea/secrets.ini is missing → runs the same",
          "    flow as `hovrel secrets generate` (writes a fresh file;",
          "    refuses to overwrite an existing one — that path stays",
          "    behind the CLI's --force flag)",
          "",
          "Non-fixable FAILs (no systemd, low disk, broken app.ini)",
          "pass through unchanged. The second pass's verdict is what",
          "matters — if it ends PASS, the fix worked.",
          "",
          "Press Enter to proceed; Esc to back out.",
      },
      "Doctor fix", [ops = env.Ops](const base::Context& ctx) { return ops->DoctorFix(ctx, core::DoctorOpts{}); });
}

// Shares its core method with the apply screen and differs in the DryRun flag, so that flag is
// what keeps this screen's read-only promise.
std::unique_ptr<LaunchScreen> NewSelfUpdateCheckScreen(const Env& env) {
  return std::make_unique<LaunchScreen>(
      env, "hovrel — Self-update check",
      std::vector<std::string>{
          "Check whether a newer hovrel release is available on",
          SelfUpdateHostName() + ". Same flow as `hovrel self-update --dry-run`",
          "— read-only: it reads the version manifest and reports the",
          "result; nothing is downloaded and the binary is untouched.",
          "",
          "Discovery never touches the Gitea API, so this works even",
          "if the code host is private.",
          "",
          "Press Enter to check; Esc to back out.",
      },
      "Self-update check", [ops = env.Ops](const base::Context& ctx) {
        // Designated initialisers must follow the member order of the struct, so reordering its
        // fields breaks the build here rather than swapping values silently.
        return ops->SelfUpdate(ctx, core::SelfUpdateOpts{.Version = "", .DryRun = true, .DLHost = ""});
      });
}

// The host name is joined into the first line at run time, so that line's width varies while the
// others are wrapped by hand.
std::unique_ptr<LaunchScreen> NewSelfUpdateApplyScreen(const Env& env) {
  return std::make_unique<LaunchScreen>(
      env, "hovrel — Self-update apply",
      std::vector<std::string>{
          "Download the latest hovrel release from " + SelfUpdateHostName() + " and",
          "swap it in. Same flow as `hovrel self-update --yes`.",
          "",
          "This REPLACES the running binary:",
          "  - resolves the latest version from the manifest",
          "  - downloads it and verifies its SHA-256 from checksums.txt",
          "  - snapshots the current binary, then atomically swaps in",
          "    the new one and runs `--version` to confirm it executes",
          "",
          "If the new binary fails verification the swap is rolled back",
          "automatically. The replaced binary is kept, so Rollback can",
          "restore it later. No-op if already on the latest version.",
          "",
          "Press Enter to update; Esc to back out.",
      },
      "Self-update apply", [ops = env.Ops](const base::Context& ctx) {
        // With DryRun false this call may replace the running binary. The version is left empty
        // because the screen offers no field to choose one.
        return ops->SelfUpdate(ctx, core::SelfUpdateOpts{.Version = "", .DryRun = false, .DLHost = ""});
      });
}

// Goes through its own core method rather than through SelfUpdate with a flag, and has no options:
// which snapshot is restored is left to the core.
std::unique_ptr<LaunchScreen> NewSelfUpdateRollbackScreen(const Env& env) {
  return std::make_unique<LaunchScreen>(
      env, "hovrel — Self-update rollback",
      std::vector<std::string>{
          "Restore the hovrel binary the most recent self-update",
          "replaced. Same flow as `hovrel self-update --rollback --yes`.",
          "",
          "This REPLACES the running binary with the snapshot taken",
          "before the last update, then runs `--version` to confirm it",
          "executes. Fails cleanly if no self-update has run (there is",
          "no backup to restore).",
          "",
          "Press Enter to roll back; Esc to back out.",
      },
      "Self-update rollback",
      [ops = env.Ops](const base::Context& ctx) { return ops->RollbackSelfUpdate(ctx); });
}

// The order of the key list becomes the order of the rows, and the cursor is an index into it. The
// input is set up here but gets the focus later, when a key is picked.
SecretsRotateScreen::SecretsRotateScreen(const Env& env) : env_(&env), options_(secrets::AllKeys()) {
  template_.Placeholder = "/etc/gitea/app.ini.tmpl";
  template_.Width = 50;
  template_.CharLimit = 500;
}

// Follows the step: the form leaves out Up and Down, because there every key but Enter belongs to
// the text input.
std::vector<Binding> SecretsRotateScreen::Bindings() const {
  const KeyMap& k = env_->Keys;
  if (step_ == 1) return {k.Enter};
  return {k.Up, k.Down, k.Enter};
}

std::string SecretsRotateScreen::Title() const {
  if (step_ == 1) return "hovrel — Secrets rotate (" + picked_ + ")";
  return "hovrel — Secrets rotate";
}

// Step 1 is the form and any other value the picker. The choice is made once per message, so the
// Enter that picks a key isn't also taken as a submit of the still empty form. These handlers move
// from picker to form and not back.
Step SecretsRotateScreen::Update(const Msg& msg) { return step_ == 1 ? updateForm(msg) : updatePicker(msg); }

// The cursor stops at both ends instead of wrapping: with four keys it stays within 0 to 3.
Step SecretsRotateScreen::updatePicker(const Msg& msg) {
  const std::string key = KeyOf(msg);
  const KeyMap& k = env_->Keys;
  if (k.Up.Matches(key)) {
    if (cursor_ >= 1) --cursor_;
  } else if (k.Down.Matches(key)) {
    // The size is cast before the subtraction. On the unsigned type, an empty list would wrap to a
    // huge number; this way the limit is -1 and the cursor stays put.
    if (cursor_ < static_cast<int>(options_.size()) - 1) ++cursor_;
  } else if (k.Enter.Matches(key)) {
    // Indexes by the cursor without a further check, so the key list must hold at least one entry.
    // The name is copied and later feeds the title, the form text and the rotate options.
    picked_ = options_[cursor_];
    step_ = 1;
    template_.Focus();
  }
  return {};
}

// Compares with the literal key name rather than the key map, and passes all other messages to the
// input, so letters that might be bound elsewhere can be typed into the path.
Step SecretsRotateScreen::updateForm(const Msg& msg) {
  if (KeyOf(msg) != "enter") {
    template_.Update(msg);
    return {};
  }
  base::Result<std::string> path = CollectTemplatePath(template_.Value());
  // A refused path keeps the user on the form with the typed text intact; the message is drawn by
  // viewForm and typing does not clear it.
  if (!path) {
    valErr_ = path.error().Message();
    return {};
  }
  // Uses the path as returned by the collector, not the raw field text. The closure below copies
  // these options, so it holds no reference to this screen and later edits can't reach a running
  // rotation.
  core::SecretsRotateOpts o{.Key = picked_, .TemplatePath = *path};
  auto p = std::make_unique<OpProgressScreen>(
      *env_, "Secrets rotate (" + picked_ + ")",
      [ops = env_->Ops, o](const base::Context& ctx) { return ops->RotateSecret(ctx, o); });
  // As in LaunchScreen::Update, the start command is taken while p still owns the screen.
  Cmd init = p->Init();
  return {.Next = std::move(p), .Command = std::move(init)};
}

std::string SecretsRotateScreen::viewPicker() const {
  std::string out = "Pick the secret to rotate:\n\n";
  for (size_t i = 0; i < options_.size(); ++i) {
    // The index is cast to int to match the signed cursor; exactly one row is highlighted as long
    // as the cursor is within the list.
    out += RenderMenuRow(options_[i], static_cast<int>(i) == cursor_) + "\n";
  }
  out += "\nRotating SECRET_KEY invalidates every active session,\n";
  out += "2FA binding and OAuth grant on the instance — that's the\n";
  out += "intended behaviour when you actually need to rotate it.\n";
  out += "\n↑/↓ to choose; Enter to continue; Esc to back out.\n";
  return out;
}

// The placeholders named here are what the template must contain, so the list has to stay in step
// with the managed secrets. The error block takes up no space until a submit has failed.
std::string SecretsRotateScreen::viewForm() const {
  std::string out = "Rotating: " + picked_ + "\n\n";
  out += "Supply the path to your app.ini.tmpl. The template MUST\n";
  out += "reference the four secrets as ${SECRET_KEY}, ${INTERNAL_TOKEN},\n";
  out += "${JWT_SECRET}, ${LFS_JWT_SECRET} — hovrel auto-injects them\n";
  out += "after generating the fresh value.\n\n";
  out += "  Template:  " + template_.View() + "\n";
  if (!valErr_.empty()) out += "\n" + RenderError(valErr_) + "\n";
  out += "\n";
  // Inserts the picked key so that the line shown is the command for this very rotation, with just
  // the path left to fill in.
  out += "Same flow as `hovrel secrets rotate " + picked_ + " --template <path> --yes`:\n";
  out += "backup secrets.ini + app.ini → generate fresh value → render\n";
  out += "template → atomic write → restart Gitea → health-check.\n";
  out += "Full rollback (both files) on any failure after the write.\n";
  out += "\nFor operator template vars use the CLI's --var flag — TUI\n";
  out += "Rotate keeps the happy path minimal.\n";
  out += "\nEnter to rotate; Esc to back out.\n";
  return out;
}

// Uses the same step test as Update, so the half that is drawn is also the one that gets the keys.
std::string SecretsRotateScreen::View() const { return step_ == 1 ? viewForm() : viewPicker(); }

}  // namespace hovrel::tui
