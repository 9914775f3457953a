/*
 * Compares two app.ini documents by collecting the section names of both, then the key names of
 * both within each section, and looking each pair up on either side. The lookup results decide
 * between added, removed and changed; equal values give no entry. Change::String turns one entry
 * into a line for an operator, with values quoted and escaped.
 */
#include "internal/config/diff.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/base/gotext.hpp"

namespace hovrel::config {

std::string OpString(Op op) {
  switch (op) {
    case Op::Added:
      return "added";
    case Op::Removed:
      return "removed";
    case Op::Changed:
      return "changed";
  }
  // Reached when a number outside the enum was cast to Op; the switch has no default.
  return fmt::format("op({})", static_cast<int>(op));
}

std::string Change::String() const {
  std::string_view sec = Section.empty() ? std::string_view("(default)") : Section;
  switch (Op) {
    case Op::Added:
      return fmt::format("[{}] {}: {} (added)", sec, Key, base::Quote(NewValue));
    case Op::Removed:
      return fmt::format("[{}] {}: {} → (removed)", sec, Key, base::Quote(OldValue));
    case Op::Changed:
      return fmt::format("[{}] {}: {} → {} (changed)", sec, Key, base::Quote(OldValue),
                         base::Quote(NewValue));
  }
  return fmt::format("[{}] {}: {}", sec, Key, OpString(Op));
}

std::vector<Change> Diff(const Document& oldDoc, const Document& newDoc) {
  // The set merges names found in both documents, and "" sorts before any other name.
  std::set<std::string> sections;
  for (const Document* d : {&oldDoc, &newDoc}) {
    for (auto& s : d->Sections()) sections.insert(s);
  }
  std::vector<Change> out;
  for (const std::string& sec : sections) {
    std::set<std::string> keys;
    for (const Document* d : {&oldDoc, &newDoc}) {
      for (auto& k : d->Keys(sec)) keys.insert(k);
    }
    for (const std::string& key : keys) {
      auto before = oldDoc.Value(sec, key);
      auto after = newDoc.Value(sec, key);
      if (!before) {
        // after holds a value here: the key came from one of the two documents, and before is
        // empty.
        out.push_back(Change{sec, key, Op::Added, "", *after});
      } else if (!after) {
        out.push_back(Change{sec, key, Op::Removed, *before, ""});
      } else if (*before != *after) {
        out.push_back(Change{sec, key, Op::Changed, *before, *after});
      }
    }
  }
  // std::set already walks sections and keys bytewise ascending.
  return out;
}

}  // namespace hovrel::config
