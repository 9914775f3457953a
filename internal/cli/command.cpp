#include "internal/cli/command.hpp"

#include <algorithm>
#include <cassert>

namespace hovrel::cli {

const FlagValues::Value& FlagValues::get(const std::string& name) const {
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

std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

Tree::Tree(std::vector<Command> rows) : rows_(std::move(rows)) {
  // The rows are compiled in; a malformed table is a programming error.
  assert(!rows_.empty() && rows_[0].Path.empty());
  for ([[maybe_unused]] const Command& c : rows_) {
    assert(c.Path.empty() || c.Path.back() == c.Name());
    assert(c.Path.empty() ||
           Find(std::vector<std::string>(c.Path.begin(), c.Path.end() - 1)) >= 0);
  }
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
