#pragma once
// The documented app.ini keys, derived from Gitea's own app.example.ini: their
// section, default, description, value type and, for enumerations, choices.
// The process-wide catalog always comes from the copy built into the binary,
// never from the schema cache, so every front end sees the same keys.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace hovrel::schema {

enum class Type : int { String = 0, Bool = 1, Int = 2, Duration = 3, Enum = 4 };

// "string", "bool", "int", "duration", "enum"; "type(7)" for anything else.
std::string TypeName(Type t);

struct KeyRef {
  std::string Section;  // empty for the headerless top of the file
  std::string Key;

  // "[server] DOMAIN", or the key alone in the top section.
  std::string String() const;
  auto operator<=>(const KeyRef&) const = default;
};

struct Spec {
  std::string Section;
  std::string Key;
  std::string DefaultValue;  // as the example shows it, quotes kept
  std::string Description;
  schema::Type Type = schema::Type::String;
  std::vector<std::string> Choices;  // only for Type::Enum
};

class Catalog {
 public:
  // An empty catalog: no keys, no version.
  Catalog() = default;
  // Of several entries for one key, Lookup finds the last.
  static Catalog Build(std::string_view exampleIni, std::string version);

  std::optional<Spec> Lookup(std::string_view section, std::string_view key) const;
  // One entry per documented key in file order, duplicates included.
  std::vector<KeyRef> AllKeys() const;
  // Distinct sections in order of first appearance, "" included when present.
  std::vector<std::string> Sections() const;
  const std::string& Version() const { return version_; }
  const std::vector<Spec>& Specs() const { return specs_; }

 private:
  std::string version_;
  std::vector<Spec> specs_;
  std::map<KeyRef, size_t> byKey_;
};

// The catalog of the built-in example file, built on first use and shared by
// every caller afterwards. When the built-in file cannot be read it is empty:
// the front ends then simply know no keys.
const Catalog& BuiltinCatalog();
// Why the built-in catalog is empty, or nullptr when it was built.
const base::Error* BuiltinCatalogError();

// Every documented key of an app.example.ini, in file order.
std::vector<Spec> Parse(std::string_view exampleIni);

// The built-in file set as the catalog sees it.
inline constexpr base::Sentinel kNoEmbeddedExample{
    "schema: no embed/app.example-*.ini found in the build"};

struct EmbeddedFile {
  std::string_view Name;  // e.g. "app.example-1.27.0.ini"
  std::string_view Bytes;
};

struct Snapshot {
  std::string_view Bytes;
  std::string Version;
};

// Picks the first "app.example-*.ini" by name; the version comes from
// versionText, not from the file name.
base::Result<Snapshot> ReadSnapshot(std::span<const EmbeddedFile> files,
                                    std::string_view versionText);

}  // namespace hovrel::schema
