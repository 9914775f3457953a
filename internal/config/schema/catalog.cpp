/*
 * Builds a catalog of settings from an annotated example INI: section, key, default, description
 * and a type guessed from the last two. Parse cuts the text into lines for the parser, which
 * gathers ";;" text until a key takes it and then has inferType fill in the type. Catalog::Build
 * adds an index by section and key. The builtin catalog is made this way once, on first use, from
 * the embedded file; if that fails it stays empty and the error is kept beside it.
 */
#include "internal/config/schema/catalog.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <re2/re2.h>

#include "internal/base/gotext.hpp"
#include "internal/config/schema/embedded.hpp"

namespace hovrel::schema {

namespace {

// A longer line is no part of a sane example file; the parse stops there and
// keeps what it found, rather than holding an unbounded line in memory.
constexpr size_t kMaxLine = size_t{1} << 20;

// The catalog version travels apart from the file so that renaming the data
// file cannot change what the catalog claims to describe.
constexpr std::string_view kEmbeddedVersion = "1.27.0\n";

// integer and duration are anchored at both ends, so PartialMatch tests the whole value. A
// duration is one number and one unit: 10m fits, 1h30m does not. oneOf captures the whole run of
// quoted words, and allowedValues needs at least one comma.
struct Patterns {
  RE2 integer{R"(^-?\d+$)"};
  RE2 duration{"^\\d+(ns|us|\u00b5s|ms|s|m|h|d)$"};
  RE2 oneOf{R"re((?i)One of\s+((?:"[^"]+"(?:\s*(?:,|or|,\s*or)\s*)?)+))re"};
  RE2 allowedValues{
      R"((?i)(?:allowed|valid)\s+values\s*[:]?\s*([A-Za-z0-9_+./-]+(?:\s*,\s*[A-Za-z0-9_+./-]+)+))"};
  RE2 quoted{R"re("([^"]+)")re"};
};

// Compiled on the first call and shared from then on.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view trimLeftBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The bracket must be the last character, so callers trim the line first, and a header with a
// remark behind it is not recognised.
std::optional<std::string_view> headerName(std::string_view line) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return line.substr(1, line.size() - 2);
}

// This is what tells a commented-out key from prose: in ";see FOO = 1" the text before "=" holds a
// blank and is refused. The cast to unsigned char matters because isalnum is undefined for
// negative values.
bool isKeyName(std::string_view key) {
  return !key.empty() && std::ranges::all_of(key, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_';
  });
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> splitQuotedList(std::string_view run) {
  std::vector<std::string> out;
  re2::StringPiece input(run.data(), run.size());
  std::string item;
  while (RE2::FindAndConsume(&input, patterns().quoted, &item)) out.push_back(item);
  return out;
}

std::vector<std::string> splitCommaList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string item = base::TrimSpace(list.substr(start, comma - start));
    // The pattern lets a full stop into an item, so "smtp, sendmail." arrives with the end of its
    // sentence; the stop is cut and the items are smtp and sendmail.
    while (!item.empty() && (item.back() == '.' || item.back() == ';' || item.back() == ',')) {
      item.pop_back();
    }
    item = base::TrimSpace(item);
    if (!item.empty()) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> extractEnumChoices(std::string_view description) {
  if (description.empty()) return {};
  re2::StringPiece text(description.data(), description.size());
  std::string captured;
  if (RE2::PartialMatch(text, patterns().oneOf, &captured)) return splitQuotedList(captured);
  if (RE2::PartialMatch(text, patterns().allowedValues, &captured)) {
    return splitCommaList(captured);
  }
  return {};
}

// Choices in the description win over the default, so a key with listed values is an enum even
// when its default is "true" or a number. After that "10" is an int, "10m" a duration, and an
// empty default a string.
void inferType(Spec& spec) {
  spec.Choices = extractEnumChoices(spec.Description);
  if (!spec.Choices.empty()) {
    spec.Type = Type::Enum;
    return;
  }
  const std::string& v = spec.DefaultValue;
  std::string lower = toLowerASCII(v);
  if (lower == "true" || lower == "false") {
    spec.Type = Type::Bool;
  } else if (!v.empty() && RE2::PartialMatch(v, patterns().integer)) {
    spec.Type = Type::Int;
  } else if (!v.empty() && RE2::PartialMatch(v, patterns().duration)) {
    spec.Type = Type::Duration;
  } else {
    spec.Type = Type::String;
  }
}

// Descriptions come in ";;" paragraphs above a key; a key takes all of them,
// and whatever is not a description line or a key ends them.
class parser {
 public:
  void line(std::string_view raw) {
    std::string_view l = trimRightBlanks(raw);
    if (l.empty()) {
      // A blank line ends the paragraph but keeps the description, unlike a lone ";", which falls
      // through to the last branch and clears it.
      closeParagraph();
    } else if (auto name = headerName(l)) {
      startSection(*name);
    } else if (l.starts_with(";;;")) {
      resetDescription();
    } else if (l == ";;" || l.starts_with(";; ")) {
      std::string_view text = l.substr(2);
      if (text.starts_with(' ')) text.remove_prefix(1);
      std::string t = base::TrimSpace(text);
      if (t.empty()) {
        closeParagraph();
      } else {
        paragraph_.push_back(std::move(t));
      }
    } else {
      // One marker is dropped, so ";KEY = v" yields a key just as "KEY = v" does.
      if (l.starts_with(';')) l.remove_prefix(1);
      // Most sections of the example are commented out like the keys in them
      // (";[cache]", once "; [actions]"); without taking these as headers,
      // three quarters of the keys would be filed under the last live header.
      if (auto name = headerName(trimLeftBlanks(l))) {
        startSection(*name);
      } else if (!emitKVLine(l)) {
        resetDescription();
      }
    }
  }

  // Moves the list out, so it is called once, after the last line.
  std::vector<Spec> Take() { return std::move(specs_); }

 private:
  void startSection(std::string_view name) {
    section_ = std::string(name);
    // Text above a header must not end up on the first key below it.
    resetDescription();
  }

  void closeParagraph() {
    // Called on blank lines as well, so without this check they would add empty paragraphs. Lines
    // are joined by one blank, which lets a list of choices broken over two lines still match.
    if (paragraph_.empty()) return;
    std::string joined;
    for (const auto& p : paragraph_) {
      if (!joined.empty()) joined += ' ';
      joined += p;
    }
    finished_.push_back(std::move(joined));
    paragraph_.clear();
  }

  void resetDescription() {
    paragraph_.clear();
    finished_.clear();
  }

  std::string takeDescription() {
    // Text directly above the key is still an open paragraph and has to be closed to be included.
    // Both lists are empty afterwards, so the next key starts without a description.
    closeParagraph();
    std::string joined;
    for (size_t i = 0; i < finished_.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += finished_[i];
    }
    finished_.clear();
    return base::TrimSpace(joined);
  }

  // Returns false before touching the description; the caller then clears it.
  bool emitKVLine(std::string_view l) {
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key = base::TrimSpace(l.substr(0, eq));
    if (!isKeyName(key)) return false;
    std::string value = base::TrimSpace(l.substr(eq + 1));
    // Here a ";" does start a remark: "10m ; note" gives the default 10m.
    if (size_t semi = value.find(';'); semi != std::string::npos) {
      value = base::TrimSpace(std::string_view(value).substr(0, semi));
    }
    Spec spec{section_, std::move(key), std::move(value), takeDescription()};
    inferType(spec);
    specs_.push_back(std::move(spec));
    return true;
  }

  std::string section_;
  std::vector<std::string> paragraph_;
  std::vector<std::string> finished_;
  std::vector<Spec> specs_;
};

struct builtin {
  Catalog catalog;
  std::optional<base::Error> err;
};

const builtin& builtinState() {
  static std::once_flag once;
  static builtin b;
  // A failure returns normally, so it counts as done: the error is stored and later calls do not
  // try again.
  std::call_once(once, [] {
    const std::array files{EmbeddedFile{"app.example-1.27.0.ini", embedded::AppExample_1_27_0()}};
    auto snap = ReadSnapshot(files, kEmbeddedVersion);
    if (!snap) {
      b.err = snap.error();
      return;
    }
    b.catalog = Catalog::Build(snap->Bytes, std::move(snap->Version));
  });
  return b;
}

}  // namespace

std::string TypeName(Type t) {
  switch (t) {
    case Type::String: return "string";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Duration: return "duration";
    case Type::Enum: return "enum";
  }
  // Reached for a number outside the enum. With no default label, a compiler can warn when a new
  // type lacks a case.
  return fmt::format("type({})", static_cast<int>(t));
}

std::string KeyRef::String() const {
  if (Section.empty()) return Key;
  return fmt::format("[{}] {}", Section, Key);
}

std::vector<Spec> Parse(std::string_view exampleIni) {
  parser p;
  while (!exampleIni.empty()) {
    size_t nl = exampleIni.find('\n');
    std::string_view l = exampleIni.substr(0, nl);
    // Without a line feed the rest is the last line, and removing all of it ends the loop.
    exampleIni.remove_prefix(nl == std::string_view::npos ? exampleIni.size() : nl + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.size() > kMaxLine) break;
    p.line(l);
  }
  return p.Take();
}

Catalog Catalog::Build(std::string_view exampleIni, std::string version) {
  Catalog c;
  c.version_ = std::move(version);
  c.specs_ = Parse(exampleIni);
  for (size_t i = 0; i < c.specs_.size(); ++i) {
    // Assignment lets a repeated key point to its last entry, which Lookup returns, while specs_
    // and AllKeys keep both.
    c.byKey_[KeyRef{c.specs_[i].Section, c.specs_[i].Key}] = i;
  }
  return c;
}

std::optional<Spec> Catalog::Lookup(std::string_view section, std::string_view key) const {
  auto it = byKey_.find(KeyRef{std::string(section), std::string(key)});
  if (it == byKey_.end()) return std::nullopt;
  return specs_[it->second];
}

std::vector<KeyRef> Catalog::AllKeys() const {
  std::vector<KeyRef> out;
  out.reserve(specs_.size());
  for (const auto& s : specs_) out.push_back(KeyRef{s.Section, s.Key});
  return out;
}

// In order of first appearance, and taken from the keys, so a section without keys is missing.
std::vector<std::string> Catalog::Sections() const {
  std::vector<std::string> out;
  for (const auto& s : specs_) {
    if (std::ranges::find(out, s.Section) == out.end()) out.push_back(s.Section);
  }
  return out;
}

const Catalog& BuiltinCatalog() { return builtinState().catalog; }

// The pointer leads into static state and stays valid; nullptr means the catalog was built.
const base::Error* BuiltinCatalogError() {
  const auto& b = builtinState();
  return b.err ? &*b.err : nullptr;
}

base::Result<Snapshot> ReadSnapshot(std::span<const EmbeddedFile> files,
                                    std::string_view versionText) {
  // Sorting a copy makes the choice independent of the order given. Of several matches the first
  // by name wins, compared as text, so 1.10.0 comes before 1.9.0.
  std::vector<EmbeddedFile> sorted(files.begin(), files.end());
  std::ranges::sort(sorted, {}, &EmbeddedFile::Name);
  for (const auto& f : sorted) {
    if (f.Name.starts_with("app.example-") && f.Name.ends_with(".ini")) {
      return Snapshot{f.Bytes, base::TrimSpace(versionText)};
    }
  }
  return base::Fail(base::Error::FromSentinel(kNoEmbeddedExample));
}

}  // namespace hovrel::schema
