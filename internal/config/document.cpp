/*
 * Wraps the parsed ini::File in lookups by section and key, and puts the context "config: ..."
 * before errors from the INI layer. Bytes enter through ParseBytes, are queried or edited through
 * Document, and leave through Bytes. Value returns what is stored, while GiteaValue builds on it
 * to give what Gitea's own reader would see; DatabaseNamed relies on the latter.
 */
#include "internal/config/document.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"

namespace hovrel::config {

std::vector<std::string> Document::Sections() const {
  std::vector<std::string> out;
  const std::vector<ini::Section>& sections = file_.sections();
  for (size_t i = 0; i < sections.size(); ++i) {
    // The section at index 0 is the headerless one and exists even in an empty document, so it is
    // left out until it has keys. Other sections are listed even when empty.
    if (i == 0 && sections[0].keys().empty()) continue;
    out.push_back(sections[i].name());
  }
  return out;
}

std::vector<std::string> Document::Keys(std::string_view section) const {
  std::vector<std::string> out;
  if (const ini::Section* sec = file_.section(section)) {
    for (const ini::Key& k : sec->keys()) out.push_back(k.name);
  }
  return out;
}

std::vector<std::string> Document::SortedKeys(std::string_view section) const {
  std::vector<std::string> out = Keys(section);
  std::sort(out.begin(), out.end());
  return out;
}

// Returns a copy, so the result stays valid after a later Set. A missing key gives nullopt and an
// empty value gives "", which HasKey and Diff depend on to tell the two apart.
std::optional<std::string> Document::Value(std::string_view section, std::string_view key) const {
  const ini::Section* sec = file_.section(section);
  if (sec == nullptr) return std::nullopt;
  const ini::Key* k = sec->find(key);
  if (k == nullptr) return std::nullopt;
  return k->value;
}

bool Document::Quoted(std::string_view section, std::string_view key) const {
  const ini::Section* sec = file_.section(section);
  if (sec == nullptr) return false;
  const ini::Key* k = sec->find(key);
  return k != nullptr && k->quoted;
}

std::string Document::GiteaValue(std::string_view section, std::string_view key) const {
  // The value as read, before any replacing: an unquoted one ends at an
  // inline comment.
  auto bare = [this](std::string_view sec, std::string_view k) -> std::optional<std::string> {
    // Quoted values are returned whole, as "#" and ";" are plain characters inside quotes.
    std::optional<std::string> v = Value(sec, k);
    if (!v || Quoted(sec, k)) return v;
    if (size_t i = v->find_first_of("#;"); i != std::string::npos) {
      // "k1 ; note" is cut to "k1 " and then trimmed to "k1".
      v->resize(i);
      v = std::string(base::TrimASCII(*v));
    }
    return v;
  };
  std::string v = bare(section, key).value_or("");
  // Gitea's reader replaces "%(NAME)s" with NAME's value, from the same
  // section or else the top one, up to 99 times, and stops at the first
  // name it cannot find.
  for (int depth = 0; depth < 99; ++depth) {
    // Each pass resolves the first reference left in v. Inserted text may hold another one, which
    // the next pass takes up: "%(INNER)s" becomes "%(BASE)s-x" and then "top-x". The limit of 99
    // also ends references that go round in a circle.
    const size_t open = v.find("%(");
    if (open == std::string::npos) break;
    const size_t close = v.find(")s", open + 2);
    // An unclosed reference or an empty name, "%()s", ends the replacing and leaves the text as it
    // is.
    if (close == std::string::npos || close == open + 2) break;
    const std::string ref = v.substr(open, close + 2 - open);
    // Drops "%(" in front and ")s" behind, four characters in all.
    const std::string name = ref.substr(2, ref.size() - 4);
    if (name.find(')') != std::string::npos) break;
    std::optional<std::string> with;
    // A key that names itself is not looked up in its own section, but may still take the value of
    // the same name in the top section.
    if (name != key) with = bare(section, name);
    if (!with) with = bare("", name);
    if (!with) break;
    // Replaces every occurrence of this reference and continues behind the inserted text;
    // otherwise a value that contains its own reference would keep this loop running for ever.
    for (size_t at = v.find(ref); at != std::string::npos; at = v.find(ref, at + with->size())) {
      v.replace(at, ref.size(), *with);
    }
  }
  return v;
}

base::Status Document::Set(std::string_view section, std::string_view key, std::string_view value) {
  if (auto st = file_.set(section, key, value); !st) {
    return base::Failf("config: new key [{}] {}: {}", section, key, st.error());
  }
  return base::Ok();
}

bool Document::HasSection(std::string_view section) const {
  return file_.section(section) != nullptr;
}

bool Document::HasKey(std::string_view section, std::string_view key) const {
  return Value(section, key).has_value();
}

base::Result<std::string> Document::Bytes() const {
  auto out = ini::Write(file_);
  if (!out) return base::Failf("config: serialising INI: {}", out.error());
  return out;
}

base::Result<Document> Parse(std::istream& in) {
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return base::Failf("config: reading INI: {}", base::Error("input stream failed"));
  }
  return ParseBytes(data);
}

base::Result<Document> ParseBytes(std::string_view data) {
  auto file = ini::Read(data);
  if (!file) return base::Failf("config: parsing INI: {}", file.error());
  Document doc;
  // Needs the friend declaration, as file_ is private.
  doc.file_ = std::move(*file);
  return doc;
}

bool IsCompoundKey(std::string_view section, std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCompoundKeys{{
      {"database", "DB_TYPE"},
      {"mailer", "PROTOCOL"},
      {"session", "PROVIDER"},
      {"cache", "ADAPTER"},
      {"oauth2", "ENABLED"},
  }};
  // Section and key must both match exactly, including case.
  return std::find(kCompoundKeys.begin(), kCompoundKeys.end(), std::pair{section, key}) !=
         kCompoundKeys.end();
}

std::string DatabaseNamed(const Document& doc) {
  const std::string type = doc.GiteaValue("database", "DB_TYPE");
  if (type.empty()) return "no [database] DB_TYPE";
  // SQLite is a file, so HOST and NAME are ignored even when set.
  if (type == "sqlite3") return fmt::format("{} {}", type, doc.GiteaValue("database", "PATH"));
  std::string out = fmt::format("{} {}/{}", type, doc.GiteaValue("database", "HOST"), doc.GiteaValue("database", "NAME"));
  // A SCHEMA left in the file for another database type must not make two equal databases look
  // different.
  if (const std::string schema = doc.GiteaValue("database", "SCHEMA"); type == "postgres" && !schema.empty()) {
    out += "?schema=" + schema;
  }
  return out;
}

}  // namespace hovrel::config
