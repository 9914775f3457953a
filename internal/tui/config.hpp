#pragma once
// The configuration screens: the template apply (a dry run first, the real
// apply on "y") and the key browser, which lists the catalog's keys and
// app.ini's own, filters them, and sets or toggles one key at a time.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/document.hpp"
#include "internal/config/schema/catalog.hpp"
#include "internal/tui/progress.hpp"
#include "internal/tui/screen.hpp"
#include "internal/uikit/list.hpp"
#include "internal/uikit/textinput.hpp"

namespace hovrel::tui {

class ConfigApplyScreen final : public Screen {
 public:
  explicit ConfigApplyScreen(const Env& env);

  std::vector<Binding> Bindings() const override;
  bool CapturesText() const override { return true; }
  Cmd Init() override { return {}; }
  std::string Title() const override { return "hovrel — Config apply"; }
  Step Update(const Msg& msg) override;
  std::string View() const override;

  const std::string& ValErr() const { return valErr_; }

 private:
  const Env* env_;
  uikit::TextInput template_;
  std::string valErr_;
};

// A template path as typed: trimmed, required, absolute.
base::Result<std::string> CollectTemplatePath(const std::string& typed);

// The browser's view of the schema catalog.
class SchemaLookup {
 public:
  virtual ~SchemaLookup() = default;
  virtual std::vector<schema::KeyRef> AllKeys() const = 0;
  virtual std::optional<schema::Spec> Lookup(std::string_view section, std::string_view key) const = 0;
};

class CatalogLookup final : public SchemaLookup {
 public:
  explicit CatalogLookup(const schema::Catalog& c) : catalog_(&c) {}
  std::vector<schema::KeyRef> AllKeys() const override { return catalog_->AllKeys(); }
  std::optional<schema::Spec> Lookup(std::string_view section, std::string_view key) const override {
    return catalog_->Lookup(section, key);
  }

 private:
  const schema::Catalog* catalog_;
};

// app.ini as the browser sees it; none when missing, unreadable or unparsable.
using AppIniReader = std::function<std::optional<config::Document>()>;

// app.ini at path: none and no error when it does not exist. Anything but a
// regular file fails, and so does one over the reader's size cap: the read
// runs on the UI loop, where a FIFO would freeze the UI.
base::Result<std::optional<config::Document>> ReadAppIni(const std::string& path);

// Where a browser reads from; the reader and the catalog outlive the screens.
struct BrowseSource {
  AppIniReader Read;
  const SchemaLookup* Schema = nullptr;
};
// app.ini at the core's path and the built-in catalog.
BrowseSource DefaultBrowseSource(const Env& env);

struct ConfigKeyItem {
  std::string Section;
  std::string Key;
  std::string Current;
  bool HasCurrent = false;
  std::optional<schema::Spec> Spec;

  // A value the front ends never show: a safe key's, a secret-named key's,
  // or one holding a URL password.
  bool Masked() const;
  std::string Title() const;
  std::string Description() const;
  std::string FilterValue() const;
};

std::vector<ConfigKeyItem> BuildConfigBrowseItems(const std::optional<config::Document>& doc,
                                                  const SchemaLookup& schema);
// The choice after (dir +1) or before (-1) current, wrapping at both ends;
// the first (or last) when current is none of them; empty without choices.
std::string NextEnumChoice(const std::vector<std::string>& choices, const std::string& current, int dir);
std::string FormatRefShort(const std::string& section, const std::string& key);

class ConfigBrowseScreen final : public Screen {
 public:
  ConfigBrowseScreen(const Env& env, BrowseSource src);
  // Re-read, then opened on the first row of section and key, when there is one.
  static std::unique_ptr<ConfigBrowseScreen> Focused(const Env& env, BrowseSource src, const std::string& section,
                                                     const std::string& key);

  std::vector<Binding> Bindings() const override;
  bool HandlesBack() const override { return true; }
  bool CapturesText() const override;
  Cmd Init() override { return {}; }
  std::string Title() const override;
  Step Update(const Msg& msg) override;
  std::string View() const override;

  // For tests.
  const std::vector<ConfigKeyItem>& Rows() const { return rows_; }
  const uikit::List& ListWidget() const { return list_; }
  const std::optional<ConfigKeyItem>& Detail() const { return detail_; }
  bool Editing() const { return editing_; }
  const std::string& Notice() const { return notice_; }

 private:
  Step updateList(const std::string& key, const Msg& msg);
  Step beginEdit();
  Step submitEdit();
  Step cycleCurrentKey(int dir);
  Step launch(std::string title, OpLauncher launcher);
  std::string viewDetail() const;

  const Env* env_;
  BrowseSource src_;
  std::vector<ConfigKeyItem> rows_;
  uikit::List list_;
  std::optional<ConfigKeyItem> detail_;
  bool editing_ = false;
  uikit::TextInput editor_;
  std::string notice_;
};

}  // namespace hovrel::tui
