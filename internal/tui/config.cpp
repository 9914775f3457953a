/*
 * Runs two terminal screens over app.ini: one applies a template after a preview, the other lists
 * the keys and changes one at a time. Neither writes the file itself: they build option structs
 * and wrap them in launchers, which an OpProgressScreen runs against env's Ops. In the browser,
 * rows come from merging the catalog with the parsed file, and a chosen row is copied into
 * detail_, which the edit and cycle steps then work on. After an operation the browser is built
 * anew from a fresh read, so a changed value is taken from the file and not patched into the old
 * rows.
 */
#include "internal/tui/config.hpp"

#include <set>

#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/base/terminaltext.hpp"
#include "internal/secrets/mask.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/tui/progress.hpp"

namespace hovrel::tui {

namespace {

constexpr const char* kSafeNotice = "Secret key — managed by hovrel secrets; use Secrets → Rotate.";
constexpr const char* kCompoundNotice = "Compound key — depends on accompanying keys; use Config → Apply.";

std::string keyLabel(const std::string& section, const std::string& key) {
  return section.empty() ? key : "[" + section + "] " + key;
}

// Reads Spec without a check, so callers must know the key is in the catalog. The empty case comes
// before masking: a secret key with no default shows "(empty)", not the mask.
std::string shownDefault(const ConfigKeyItem& it) {
  if (it.Spec->DefaultValue.empty()) return "(empty)";
  return secrets::Shown(it.Section, it.Key, it.Spec->DefaultValue);
}

}  // namespace

// Trimming comes first, so a field holding just blanks counts as missing and "  /x  " is accepted
// as "/x".
base::Result<std::string> CollectTemplatePath(const std::string& typed) {
  std::string path = base::TrimSpace(typed);
  if (path.empty()) return base::Error("template path is required");
  if (!path.starts_with("/")) return base::Error("template path must be absolute");
  return path;
}

// Keeps the address of env, which therefore has to outlive this screen and the progress screens
// opened from it.
ConfigApplyScreen::ConfigApplyScreen(const Env& env) : env_(&env) {
  template_.Placeholder = "/etc/gitea/app.ini.tmpl";
  template_.Width = 50;
  template_.CharLimit = 500;
  template_.Focus();
}

std::vector<Binding> ConfigApplyScreen::Bindings() const { return {env_->Keys.Enter}; }

// Everything but Enter goes to the text field. Enter validates the path, reads both files and
// opens the preview; a failure at any of these steps stays on this screen with its reason in
// valErr_, which remains until a later Enter replaces it or leaves the screen.
Step ConfigApplyScreen::Update(const Msg& msg) {
  if (KeyOf(msg) != "enter") {
    template_.Update(msg);
    return {};
  }
  base::Result<std::string> path = CollectTemplatePath(template_.Value());
  if (!path) {
    valErr_ = path.error().Message();
    return {};
  }
  // The commit applies what the preview showed: the same template bytes,
  // and only while app.ini still holds what the preview diffed against.
  base::Result<std::string> text = base::ReadRegularFile(*path);
  if (!text) {
    valErr_ = "reading template " + *path + ": " + text.error().Message();
    return {};
  }
  base::Result<std::string> ini = base::ReadRegularFile(env_->Ops->ConfigPath());
  // A missing app.ini is no failure: it is previewed as empty text through value_or below. Other
  // read errors stop here, because there would be no known content to diff against or to hold the
  // commit to.
  if (!ini && !ini.error().IsNotFound()) {
    valErr_ = "reading " + env_->Ops->ConfigPath() + ": " + ini.error().Message();
    return {};
  }
  const Env* env = env_;
  // Captures copies of the path and both texts, since the launchers run after this screen has
  // handed over. Preview and commit come from the same captures and differ in dryRun alone, which
  // keeps the two from drifting apart.
  auto applyLauncher = [ops = env->Ops, p = *path, t = *text, seen = ini.value_or("")](bool dryRun) -> OpLauncher {
    return [ops, p, t, seen, dryRun](const base::Context& ctx) {
      return ops->ApplyConfig(
          ctx, core::ApplyConfigOpts{.TemplatePath = p, .DryRun = dryRun, .TemplateText = t, .PreviewedAppINI = seen});
    };
  };
  // Called from the preview screen, so it holds the env pointer and its own launcher and nothing
  // of this screen.
  auto commit = [env, launcher = applyLauncher(false)]() -> Step {
    auto s = std::make_unique<OpProgressScreen>(*env, "Config apply", launcher);
    // Init has to be called before s is moved into the Step, as the pointer is null afterwards.
    Cmd init = s->Init();
    return {.Next = std::move(s), .Command = std::move(init)};
  };
  auto preview = std::make_unique<OpProgressScreen>(*env, "Config apply (preview)", applyLauncher(true));
  // The commit is handed to the preview and not started here; the preview decides whether it runs.
  preview->WithConfirmContinue(std::move(commit));
  Cmd init = preview->Init();
  return {.Next = std::move(preview), .Command = std::move(init)};
}

std::string ConfigApplyScreen::View() const {
  std::string out = "Apply a templated app.ini to /etc/gitea/app.ini.\n\n";
  out += "  Template:  " + template_.View() + "\n";
  if (!valErr_.empty()) out += "\n" + RenderError(valErr_) + "\n";
  out += "\n";
  out += "Two-step flow:\n";
  out += "  1. Enter runs --dry-run: shows the diff without writing.\n";
  out += "  2. From the preview, press y to commit for real\n";
  out += "     (backup → atomic write → restart → health-check\n";
  out += "     rollback), or n / esc to cancel.\n\n";
  out += "For --var substitution, use the CLI — TUI Apply takes\n";
  out += "ready-to-write templates only.\n\n";
  out += "Enter to preview; Esc to back out.\n";
  return out;
}

// Keeps three outcomes apart: a document, no file, and an error from reading or parsing.
// DefaultBrowseSource folds the last two together.
base::Result<std::optional<config::Document>> ReadAppIni(const std::string& path) {
  base::Result<std::string> data = base::ReadRegularFile(path);
  if (!data) {
    if (data.error().IsNotFound()) return std::optional<config::Document>();
    return data.error();
  }
  base::Result<config::Document> doc = config::ParseBytes(*data);
  if (!doc) return doc.error();
  return std::optional<config::Document>(std::move(*doc));
}

BrowseSource DefaultBrowseSource(const Env& env) {
  // Static, so the lookup is built once and the pointer stored in the source stays valid however
  // often that source is copied for a reopened browser.
  static const CatalogLookup builtin(schema::BuiltinCatalog());
  const core::Operations* ops = env.Ops;
  // The reader asks for the path on each call, so a reopened browser reads whatever the core names
  // at that moment.
  return BrowseSource{
      .Read = [ops]() -> std::optional<config::Document> {
        // An app.ini that cannot be read or parsed lists like a missing one.
        base::Result<std::optional<config::Document>> doc = ReadAppIni(ops->ConfigPath());
        return doc ? std::move(*doc) : std::nullopt;
      },
      .Schema = &builtin,
  };
}

bool ConfigKeyItem::Masked() const { return secrets::IsMasked(Section, Key, Current); }

std::string ConfigKeyItem::Title() const {
  std::string t = keyLabel(Section, Key);
  // A key that is set but empty shows " = " with nothing after it, even when it is a secret; a key
  // that is not set has no " = " at all.
  if (HasCurrent) t += " = " + (Masked() && !Current.empty() ? std::string(secrets::kMask) : Current);
  // Keys and values are git's text: drawn on one line, controls escaped.
  return base::TerminalLine(t);
}

// The comparison with the default is plain text, so DOMAIN = localhost against the default
// localhost reads "(matches default)" and a different spelling counts as an override. An unset
// secret may say "(using default)", because that tells nothing about a stored value.
std::string ConfigKeyItem::Description() const {
  if (!Spec) return "(custom — not in schema)";
  std::string d = "default: " + shownDefault(*this) + "  ·  " + schema::TypeName(Spec->Type);
  // Whether a secret equals the known default is itself worth hiding.
  if (!HasCurrent) d += "  (using default)";
  else if (Masked()) return d;
  else if (Current == Spec->DefaultValue) d += "  (matches default)";
  else d += "  (override)";
  return d;
}

// Leaves a masked value out, or typing guesses into the filter would reveal it by which rows
// remain. The dot is kept for keys without a section, so ".APP_NAME" finds the top-level key.
std::string ConfigKeyItem::FilterValue() const {
  return Section + "." + Key + " " + (Masked() ? std::string() : Current);
}

// Catalog keys come first in catalog order, set or not, then the file's other keys by section. A
// key the catalog lists twice gives two rows with the same Spec, because Lookup goes by name.
std::vector<ConfigKeyItem> BuildConfigBrowseItems(const std::optional<config::Document>& doc,
                                                  const SchemaLookup& schema) {
  std::vector<ConfigKeyItem> rows;
  std::set<std::pair<std::string, std::string>> known;
  for (const schema::KeyRef& ref : schema.AllKeys()) {
    known.emplace(ref.Section, ref.Key);
    ConfigKeyItem it{.Section = ref.Section, .Key = ref.Key, .Spec = schema.Lookup(ref.Section, ref.Key)};
    if (doc) {
      // HasCurrent records that the key is present, which Current alone can't tell: an empty
      // string may be an absent key or one set to nothing.
      if (std::optional<std::string> v = doc->Value(ref.Section, ref.Key)) {
        it.Current = *v;
        it.HasCurrent = true;
      }
    }
    rows.push_back(std::move(it));
  }
  if (!doc) return rows;
  for (const std::string& section : doc->Sections()) {
    for (const std::string& key : doc->SortedKeys(section)) {
      // Skips keys that already have a catalog row; section and key must both match exactly.
      if (known.contains({section, key})) continue;
      rows.push_back(ConfigKeyItem{
          .Section = section, .Key = key, .Current = doc->Value(section, key).value_or(""), .HasCurrent = true});
    }
  }
  return rows;
}

std::string NextEnumChoice(const std::vector<std::string>& choices, const std::string& current, int dir) {
  const int n = static_cast<int>(choices.size());
  if (n == 0) return "";
  for (int k = 0; k < n; ++k) {
    // The remainder of a negative number is negative in C++, hence the added n. With three
    // choices, going back from index 0 gives -1 % 3 = -1, then -1 + 3 = 2, the last one.
    if (choices[k] == current) return choices[((k + dir) % n + n) % n];
  }
  return dir > 0 ? choices.front() : choices.back();
}

std::string FormatRefShort(const std::string& section, const std::string& key) {
  return section.empty() ? key : section + "." + key;
}

// Reads the source once and fills the list from rows_. The 80 by 24 size holds until the first
// WindowSizeMsg.
ConfigBrowseScreen::ConfigBrowseScreen(const Env& env, BrowseSource src)
    : env_(&env), src_(std::move(src)), list_(80, 24) {
  std::optional<config::Document> doc = src_.Read ? src_.Read() : std::nullopt;
  if (src_.Schema) rows_ = BuildConfigBrowseItems(doc, *src_.Schema);
  list_.Title = "All config keys (press / to filter, Enter to open)";
  std::vector<uikit::ListItem> items;
  items.reserve(rows_.size());
  // Items go in the order of rows_, so an index from the list is also an index into rows_.
  // updateList and Focused rely on this; sorting or dropping items here would open the wrong key.
  for (const ConfigKeyItem& r : rows_) items.push_back({r.Title(), r.Description(), r.FilterValue()});
  list_.SetItems(std::move(items));
}

// Selects the row in the list as well as opening it, so Esc from the detail page lands on that
// key. If the key is gone after the re-read, the browser opens on the plain list.
std::unique_ptr<ConfigBrowseScreen> ConfigBrowseScreen::Focused(const Env& env, BrowseSource src,
                                                                const std::string& section, const std::string& key) {
  auto s = std::make_unique<ConfigBrowseScreen>(env, std::move(src));
  for (size_t i = 0; i < s->rows_.size(); ++i) {
    if (s->rows_[i].Section == section && s->rows_[i].Key == key) {
      s->list_.Select(i);
      s->detail_ = s->rows_[i];
      break;
    }
  }
  return s;
}

// Tests the modes in the same order as Update, so the hints match what the keys do: editing, then
// detail, then list.
std::vector<Binding> ConfigBrowseScreen::Bindings() const {
  const KeyMap& k = env_->Keys;
  if (editing_) return {k.Enter, Binding{{"esc"}, "esc\tcancel edit"}};
  if (detail_) {
    return {Binding{{"e"}, "e\tedit value"}, Binding{{"t"}, "←/→/t\tcycle (bool / enum)"},
            Binding{{"esc"}, "esc\tback to list"}};
  }
  return {Binding{{"/"}, "/\tfilter"}, k.Up, k.Down, k.Enter};
}

// True while typed characters belong to the editor or the filter, so that letters such as "q" are
// entered as text and don't act as commands.
bool ConfigBrowseScreen::CapturesText() const {
  return editing_ || (!detail_ && list_.FilterState() == uikit::List::State::Filtering);
}

std::string ConfigBrowseScreen::Title() const {
  if (!detail_) return "hovrel — Config browse";
  return "hovrel — Config browse: " + detail_->Section + "." + detail_->Key;
}

// Keys go to the innermost open mode: the editor, then the detail page, then the list. Esc closes
// one level at a time, which is why the editor has to be tested before detail_.
Step ConfigBrowseScreen::Update(const Msg& msg) {
  if (const auto* ws = uikit::As<uikit::WindowSizeMsg>(msg)) {
    // The list gets the window height less 6 but at least 4 rows: a height of 40 gives 34, a
    // height of 8 gives 4.
    list_.SetSize(ws->Width, std::max(4, ws->Height - 6));
    return {};
  }
  if (!uikit::As<uikit::KeyMsg>(msg)) {
    list_.Update(msg);
    return {};
  }
  const std::string key = KeyOf(msg);
  if (editing_) {
    if (key == "esc") {
      editing_ = false;
      notice_.clear();
      return {};
    }
    if (key == "enter") return submitEdit();
    editor_.Update(msg);
    return {};
  }
  if (detail_) {
    if (key == "e" || key == "enter") return beginEdit();
    if (key == "t" || key == "right") return cycleCurrentKey(+1);
    if (key == "left") return cycleCurrentKey(-1);
    if (key == "esc") {
      detail_.reset();
      notice_.clear();
    }
    return {};
  }
  return updateList(key, msg);
}

Step ConfigBrowseScreen::updateList(const std::string& key, const Msg& msg) {
  const uikit::List::State state = list_.FilterState();
  // Back leaves for the menu just when no filter is in force; otherwise the key falls through to
  // the list, which uses it to drop the filter.
  if (env_->Keys.Back.Matches(key) && state == uikit::List::State::Unfiltered) {
    return Navigate(ScreenID::Menu);
  }
  // While a filter is being typed, Enter belongs to the list and ends the typing. It opens a row
  // only on a later press.
  if (env_->Keys.Enter.Matches(key) && state != uikit::List::State::Filtering) {
    if (std::optional<size_t> sel = list_.Selected()) {
      detail_ = rows_[*sel];
      notice_.clear();
      return {};
    }
  }
  list_.Update(msg);
  return {};
}

// Needs detail_ set. Managed and compound keys are refused with a notice before an editor is
// built, so submitEdit can't be reached for them from here.
Step ConfigBrowseScreen::beginEdit() {
  if (secrets::IsManagedKey(detail_->Section, detail_->Key)) {
    notice_ = kSafeNotice;
    return {};
  }
  if (config::IsCompoundKey(detail_->Section, detail_->Key)) {
    notice_ = kCompoundNotice;
    return {};
  }
  // Starts from a new input, so the password echo and text of an earlier edit don't carry over to
  // the next key.
  editor_ = uikit::TextInput();
  editor_.Placeholder = "new value";
  editor_.Width = 60;
  editor_.CharLimit = 500;
  // A secret is edited blind: its current value is in the field, never drawn.
  if (detail_->Masked()) {
    editor_.EchoMode = uikit::TextInput::Echo::Password;
    editor_.Mask = "*";
  }
  // An unset key starts with an empty field; its default is not filled in.
  if (detail_->HasCurrent) editor_.SetValue(detail_->Current);
  editor_.Focus();
  editing_ = true;
  notice_.clear();
  return {};
}

// Sends the text exactly as typed: blanks are kept, and an empty field sets the empty value. The
// title names the key alone, so a secret value doesn't reach it.
Step ConfigBrowseScreen::submitEdit() {
  core::SetConfigKeyOpts o{.Section = detail_->Section, .Key = detail_->Key, .Value = editor_.Value()};
  return launch("Config set " + FormatRefShort(o.Section, o.Key),
                [ops = env_->Ops, o](const base::Context& ctx) { return ops->SetConfigKey(ctx, o); });
}

// Applies the same refusals as beginEdit, then chooses by type. The checks come first because a
// compound key may well be an enum that could otherwise be cycled.
Step ConfigBrowseScreen::cycleCurrentKey(int dir) {
  const ConfigKeyItem& d = *detail_;
  if (secrets::IsManagedKey(d.Section, d.Key)) {
    notice_ = kSafeNotice;
    return {};
  }
  if (config::IsCompoundKey(d.Section, d.Key)) {
    notice_ = kCompoundNotice;
    return {};
  }
  if (!d.Spec) {
    notice_ = "Unknown key — cycle works only on bool / enum; press `e` to edit.";
    return {};
  }
  const std::string ref = FormatRefShort(d.Section, d.Key);
  // A bool is flipped by the core, which gets no value from here, so both directions do the same.
  if (d.Spec->Type == schema::Type::Bool) {
    core::ToggleConfigKeyOpts o{.Section = d.Section, .Key = d.Key};
    return launch("Config toggle " + ref,
                  [ops = env_->Ops, o](const base::Context& ctx) { return ops->ToggleConfigKey(ctx, o); });
  }
  if (d.Spec->Type == schema::Type::Enum) {
    // An unset key has an empty Current, which normally matches no choice, so cycling starts at
    // the first or last one and not beside the default.
    std::string next = NextEnumChoice(d.Spec->Choices, d.Current, dir);
    if (next.empty()) {
      notice_ = "Enum key has no choices — press `e` to edit.";
      return {};
    }
    core::SetConfigKeyOpts o{.Section = d.Section, .Key = d.Key, .Value = next};
    return launch("Config set " + ref,
                  [ops = env_->Ops, o](const base::Context& ctx) { return ops->SetConfigKey(ctx, o); });
  }
  notice_ = "←/→/t cycle only bool / enum keys; press `e` to edit any value.";
  return {};
}

Step ConfigBrowseScreen::launch(std::string title, OpLauncher launcher) {
  auto p = std::make_unique<OpProgressScreen>(*env_, std::move(title), std::move(launcher));
  // The return step runs once this screen has been replaced, so it captures copies of the source
  // and the key's name and not this. Going through Focused re-reads the file, after a failed
  // operation too.
  p->WithReturn([env = env_, src = src_, section = detail_->Section, key = detail_->Key]() -> Step {
    return {.Next = ConfigBrowseScreen::Focused(*env, src, section, key)};
  });
  Cmd init = p->Init();
  return {.Next = std::move(p), .Command = std::move(init)};
}

std::string ConfigBrowseScreen::viewDetail() const {
  const ConfigKeyItem& d = *detail_;
  std::string out = d.Title() + "\n\n";
  if (d.Spec) {
    out += "Type:     " + schema::TypeName(d.Spec->Type) + "\n";
    out += "Default:  " + shownDefault(d) + "\n";
    if (!d.Spec->Choices.empty()) {
      std::string joined;
      for (const std::string& c : d.Spec->Choices) joined += (joined.empty() ? "" : ", ") + c;
      out += "Choices:  " + joined + "\n";
    }
    out += "\n";
    out += (d.Spec->Description.empty() ? "(no description in upstream app.example.ini)" : d.Spec->Description) + "\n";
  } else {
    out += "This key isn't in the embedded schema catalog —\n";
    out += "it's either an operator extension or comes from a\n";
    out += "newer Gitea release than the snapshot the binary\n";
    out += "was built against. `hovrel config sync-schema` can\n";
    out += "refresh the catalog for a specific Gitea version.\n";
  }
  // While editing, the prompt takes the place of the notice and the key hints.
  if (editing_) {
    out += "\nNew value: " + editor_.View() + "\nEnter to commit, Esc to cancel edit.\n";
    return out;
  }
  if (!notice_.empty()) out += "\n" + RenderNotice(notice_) + "\n";
  out += "\n`e` to edit value · `←/→/t` to cycle (bool / enum) · Esc to return to the list.\n";
  return out;
}

std::string ConfigBrowseScreen::View() const { return detail_ ? viewDetail() : list_.View(); }

}  // namespace hovrel::tui
