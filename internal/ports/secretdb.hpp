#pragma once
// The value types of Gitea's database as the secrets management sees it:
// which encrypted values decrypt under which SECRET_KEY. A report holds one
// RowRef per value, so a big install means millions of them: a RowRef stays
// small, its texts pointing into the database component's fixed site tables
// rather than owning copies.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hovrel::secretdb {

// The database engine as app.ini's [database] DB_TYPE names it.
using Engine = std::string;

// Which key a value is under. A value that opens under both keys (a short
// one does under a wrong key now and then) counts under the key the
// classification tries first: the old key before anything is written, the
// new key when rows are read back after a commit (see ports::SecretDB).
enum class Category : uint8_t {
  AlreadyNew,   // under the new key
  DecryptsOld,  // under the old key: to be re-encrypted
  Neither,      // under neither key; never touched
};

// "already-new", "decrypts-old", "neither".
constexpr std::string_view CategoryText(Category c) {
  switch (c) {
    case Category::AlreadyNew:
      return "already-new";
    case Category::DecryptsOld:
      return "decrypts-old";
    case Category::Neither:
      return "neither";
  }
  return "";
}

// One classified value. Table and Field must outlive the RowRef; the ones a
// classification hands out point into static tables.
struct RowRef {
  std::string_view Table;
  int64_t PK = 0;
  // The JSON member's key; empty for a plain column and for a JSON column
  // that is not an object.
  std::string_view Field;
  secretdb::Category Category = secretdb::Category::Neither;
  // Opens under the key tried second as well, so that the value alone
  // cannot tell which of the two it is under. Only a classification that
  // tries both keys on every value (ClassifySettled) sets it.
  bool OpensUnderBoth = false;
  // A census only (SecretDB::Census): bit i set when the census's i-th key
  // opens the value. It fits in the padding before Digest, so a RowRef
  // stays as small as before.
  uint32_t Opens = 0;
  // A hash of the value as stored (the member's text on a JSON site): a
  // value rewritten since, by anyone, under any key, hashes apart.
  uint64_t Digest = 0;

  friend bool operator==(const RowRef&, const RowRef&) = default;
};

// The most keys one census tries.
inline constexpr size_t kMaxCensusKeys = 32;

struct SiteReport {
  std::string_view Site;
  int64_t Empty = 0;
  int64_t AlreadyNew = 0;
  int64_t DecryptsOld = 0;
  int64_t Neither = 0;
  // Every classified value in the order it was met; empty values have none.
  std::vector<RowRef> Rows;
};

struct Report {
  // The five sites, always in the same order.
  std::vector<SiteReport> Sites;

  // nullptr for a text that names no site.
  const SiteReport* BySite(std::string_view site) const {
    for (const SiteReport& s : Sites) {
      if (s.Site == site) return &s;
    }
    return nullptr;
  }
};

}  // namespace hovrel::secretdb
