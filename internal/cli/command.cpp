/*
 * Answers lookups of flag values and questions about the command table: where a path sits, which
 * rows lie under it and whether the table is well formed. No links between rows are stored; Find
 * and Children scan the flat row vector and compare paths on each call. Children and Root hand out
 * pointers and references into that vector, so these must not outlive the Tree.
 */
#include "internal/cli/command.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/gotext.hpp"

namespace hovrel::cli {

const FlagValues::Value& FlagValues::get(const std::string& name) const {
  // One shared empty value stands in for a name that is not in the map, so the getters that return
  // references have something lasting to refer to. A misspelt name reads the same as a flag that
  // was not given.
  static const Value kZero;
  auto it = values_.find(name);
  return it == values_.end() ? kZero : it->second;
}

bool FlagValues::Bool(const std::string& name) const { return get(name).b; }
const std::string& FlagValues::Text(const std::string& name) const { return get(name).s; }
int FlagValues::Int(const std::string& name) const { return get(name).i; }
const std::vector<std::string>& FlagValues::TextList(const std::string& name) const {
  return get(name).list;
}

// Without a space find gives npos and substr takes the whole string: "get [section.KEY]" gives
// "get", "version" gives "version".
std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

Tree::Tree(std::vector<Command> rows) : rows_(std::move(rows)) {}

base::Status Tree::Check() const {
  if (rows_.empty() || !rows_[0].Path.empty()) {
    return base::Failf("cli: the first row must be the root (empty path)");
  }
  std::set<std::vector<std::string>> seen;
  for (const Command& c : rows_) {
    const std::string where = c.Path.empty() ? "the root" : fmt::format("{}", fmt::join(c.Path, " "));
    if (!seen.insert(c.Path).second) return base::Failf("cli: {} is listed twice", where);
    if (!c.Path.empty() && c.Path.back() != c.Name()) {
      return base::Failf("cli: {}: its use line names {}", where, base::Quote(c.Name()));
    }
    // The parent is the path without its last word: {"runner", "install"} needs a row {"runner"},
    // and a one-word path needs {}, the root. The parent may stand later in the table, since Find
    // scans all the rows.
    if (!c.Path.empty() && Find(std::vector<std::string>(c.Path.begin(), c.Path.end() - 1)) < 0) {
      return base::Failf("cli: {}: no parent row", where);
    }
    std::set<std::string> names;
    std::set<char> shorts;
    for (const Flag& f : c.Flags) {
      if (f.Name.empty() || f.Name.starts_with("-")) {
        return base::Failf("cli: {}: flag {} must be named without dashes", where, base::Quote(f.Name));
      }
      if (!names.insert(f.Name).second) return base::Failf("cli: {}: flag --{} twice", where, f.Name);
      if (f.Short != 0 && !shorts.insert(f.Short).second) {
        return base::Failf("cli: {}: short flag -{} twice", where, f.Short);
      }
    }
    // Runs after the flag loop because it needs the complete set of this command's flag names.
    for (const auto& group : c.ExactlyOneOf) {
      for (const std::string& name : group) {
        if (!names.contains(name)) return base::Failf("cli: {}: group names no flag --{}", where, name);
      }
    }
    if (c.Positional.Max >= 0 && c.Positional.Max < c.Positional.Min) {
      return base::Failf("cli: {}: at most {} words but at least {}", where, c.Positional.Max,
                         c.Positional.Min);
    }
  }
  return base::Ok();
}

int Tree::Find(const std::vector<std::string>& path) const {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].Path == path) return static_cast<int>(i);
  }
  return -1;
}

std::vector<const Command*> Tree::Children(const Command& c) const {
  std::vector<const Command*> out;
  for (const Command& r : rows_) {
    // The length test comes first: it makes r.Path one word longer than c.Path, so std::equal
    // can't read past its end.
    if (r.Path.size() == c.Path.size() + 1 &&
        std::equal(c.Path.begin(), c.Path.end(), r.Path.begin())) {
      out.push_back(&r);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::string Tree::CommandPath(const Command& c) const {
  std::string out = Program();
  for (const std::string& w : c.Path) out += " " + w;
  return out;
}

}  // namespace hovrel::cli
