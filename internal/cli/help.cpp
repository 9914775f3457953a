/*
 * Builds the help text of one command as a single string, from the command's own record and its
 * place in the tree. HelpPage writes the sections from top to bottom and leaves the flag table to
 * flagLines. Both size their columns from the longest entry, so widths are settled before the
 * lines are formatted.
 */
#include "internal/cli/help.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace hovrel::cli {

namespace {

// Short names are padded to this width; a longer one such as "enable-https", with 12 characters,
// widens the column.
constexpr size_t kMinNamePadding = 11;

// Drops trailing blanks so that the line breaks added after the text leave exactly one empty line.
std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string valueName(FlagKind k) {
  switch (k) {
    case FlagKind::Bool: return "";
    case FlagKind::Text: return " string";
    case FlagKind::Int: return " int";
    case FlagKind::TextList: return " stringArray";
  }
  return "";
}

// The flag lines of c, sorted by long name, help texts in one column.
std::string flagLines(const Tree& tree, const Command& c) {
  // A copy, since flags are added and sorted here and the tree must stay as it is.
  std::vector<Flag> flags = c.Flags;
  flags.push_back({"help", 'h', FlagKind::Bool, "help for " + c.Name()});
  // Compares addresses, so c has to be the tree's own row; a copy of the root would lose its
  // version flag.
  if (&c == &tree.Root()) {
    flags.push_back({"version", 'v', FlagKind::Bool, "version for " + tree.Program()});
  }
  std::sort(flags.begin(), flags.end(),
            [](const Flag& a, const Flag& b) { return a.Name < b.Name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag& f : flags) {
    // Six spaces take the place of "  -h, ", which keeps the long names aligned.
    std::string left = f.Short ? fmt::format("  -{}, --{}", f.Short, f.Name) : "      --" + f.Name;
    left += valueName(f.Kind);
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), f.Help);
  }
  std::string out;
  for (const auto& [left, help] : lines) out += fmt::format("{:<{}}   {}\n", left, width, help);
  return out;
}

}  // namespace

std::string HelpPage(const Tree& tree, const Command& c) {
  std::string path = tree.CommandPath(c);
  std::vector<const Command*> children = tree.Children(c);
  std::string out = trimRight(c.Long.empty() ? c.Short : c.Long) + "\n\nUsage:\n";
  if (!c.IsGroup()) {
    // What follows the name, with its leading space: "set <a> <b>" gives " <a> <b>".
    std::string words = c.Use.size() > c.Name().size() ? c.Use.substr(c.Name().size()) : "";
    out += fmt::format("  {}{} [flags]\n", path, words);
  }
  if (!children.empty()) out += fmt::format("  {} [command]\n", path);
  if (!children.empty()) {
    size_t pad = kMinNamePadding;
    for (const Command* ch : children) pad = std::max(pad, ch->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* ch : children) {
      out += fmt::format("  {:<{}} {}\n", ch->Name(), pad, ch->Short);
    }
  }
  out += "\nFlags:\n" + flagLines(tree, c);
  if (!children.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       path);
  }
  return out;
}

}  // namespace hovrel::cli
