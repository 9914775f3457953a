#pragma once
// Gitea's app.ini as a document: read from bytes, queried and edited key by
// key, and written back in the layout Gitea's tooling uses. Every reader of
// app.ini in hovrel goes through Parse or ParseBytes, so all of them see a
// value exactly as Gitea will.

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/ini.hpp"

namespace hovrel::config {

// Sections are named by their header; "" (or "DEFAULT") is the headerless
// section at the top. Names are case-sensitive. A section or key keeps the
// place where it first appeared; new ones go to the end.
class Document {
 public:
  Document() = default;

  // Section names in document order; "" only when the top section has keys.
  std::vector<std::string> Sections() const;
  // Key names of a section in document order; empty for an unknown section.
  std::vector<std::string> Keys(std::string_view section) const;
  // Keys sorted bytewise.
  std::vector<std::string> SortedKeys(std::string_view section) const;
  // The value as stored; nullopt when the section or the key is missing.
  // Only the named section's own keys count ("log.console" does not see "log").
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;
  // Whether the source held the value in quotes or backquotes. Gitea's own
  // reader ends an unquoted value at an inline "#" or ";"; Value keeps it.
  bool Quoted(std::string_view section, std::string_view key) const;
  // The value as Gitea's reader takes it: an unquoted one ends at an inline
  // "#" or ";", trimmed; "" when the key is missing.
  std::string GiteaValue(std::string_view section, std::string_view key) const;
  // Creates the section when missing, then replaces the value in place or
  // appends the key.
  base::Status Set(std::string_view section, std::string_view key, std::string_view value);
  bool HasSection(std::string_view section) const;
  bool HasKey(std::string_view section, std::string_view key) const;
  // The serialised document. Fails rather than produce bytes that would read
  // back with a different value.
  base::Result<std::string> Bytes() const;

 private:
  friend base::Result<Document> ParseBytes(std::string_view data);
  ini::File file_;
};

base::Result<Document> Parse(std::istream& in);
base::Result<Document> ParseBytes(std::string_view data);

// A compound key selects a mode whose companion keys must change with it, so
// only a whole-template apply may change it.
bool IsCompoundKey(std::string_view section, std::string_view key);

// The database doc's [database] names, as Gitea reads the values: "<DB_TYPE>
// <PATH>" for SQLite, "<DB_TYPE> <HOST>/<NAME>" for a server (with
// "?schema=<SCHEMA>" where PostgreSQL is given one), "no [database] DB_TYPE"
// without one. Two app.ini name the same database when these agree; fit for
// a message, as it holds no credential.
std::string DatabaseNamed(const Document& doc);

}  // namespace hovrel::config
