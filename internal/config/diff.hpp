#pragma once
// The difference between two app.ini documents, key by key, in the order an
// operator reads it: sections and keys bytewise ascending, the headerless
// section first.

#include <string>
#include <vector>

#include "internal/config/document.hpp"

namespace hovrel::config {

enum class Op : int { Added = 0, Removed = 1, Changed = 2 };
// "added", "removed", "changed"; "op(N)" for any other value.
std::string OpString(Op op);

struct Change {
  std::string Section;  // "" for the headerless section
  std::string Key;
  config::Op Op = Op::Added;
  std::string OldValue;  // "" for an added key
  std::string NewValue;  // "" for a removed key

  // `[server] DOMAIN: "a" → "b" (changed)`; the headerless section shows as
  // "(default)".
  std::string String() const;
  bool operator==(const Change&) const = default;
};

// Values are compared byte for byte, without trimming or case folding.
std::vector<Change> Diff(const Document& oldDoc, const Document& newDoc);

}  // namespace hovrel::config
