#pragma once
// The command tree as data. Each command is one row: where it sits, how its
// help reads, which positional words it takes, its flags and what it runs.
// The parser, the help pages and the shell completion scripts are all made
// from these rows, so a new command is one more row and nothing else.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/operations.hpp"
#include "internal/cli/output.hpp"

namespace hovrel::cli {

enum class FlagKind { Bool, Text, Int, TextList };

struct Flag {
  std::string Name;     // long name without dashes: "data-dir"
  char Short = 0;       // 'y' for -y; 0 for none
  FlagKind Kind = FlagKind::Bool;
  std::string Help;
  bool Required = false;  // checked only for the command that runs
};

// Positional words beyond the subcommands: Min..Max, Max < 0 for no limit.
struct Args {
  int Min = 0;
  int Max = 0;
};
inline constexpr Args kNoArgs{0, 0};
inline constexpr Args kAnyArgs{0, -1};
constexpr Args ExactArgs(int n) { return {n, n}; }
constexpr Args MaxArgs(int n) { return {0, n}; }

// The values a command's flags were given; a flag not given reads as zero.
class FlagValues {
 public:
  bool Bool(const std::string& name) const;
  const std::string& Text(const std::string& name) const;
  int Int(const std::string& name) const;
  const std::vector<std::string>& TextList(const std::string& name) const;

 private:
  friend class Parser;
  struct Value {
    bool b = false;
    std::string s;
    int i = 0;
    std::vector<std::string> list;
  };
  const Value& get(const std::string& name) const;
  std::map<std::string, Value> values_;
};

struct Command;
class Tree;

// What a run function gets.
struct Invocation {
  const base::Context& ctx;
  const core::Operations& ops;
  Output& out;
  const Tree& tree;
  const Command& cmd;
  const FlagValues& flags;
  const std::vector<std::string>& args;
};

using RunFunc = std::function<base::Status(const Invocation&)>;

struct Command {
  std::vector<std::string> Path;  // {"gitea", "install"}; {} is the root
  std::string Use;                // the name and the positional words: "get [section.KEY]"
  std::string Short;
  std::string Long;               // empty: the help page shows Short
  Args Positional = kAnyArgs;
  std::vector<Flag> Flags;
  // Groups of flags of which exactly one must be given.
  std::vector<std::vector<std::string>> ExactlyOneOf;
  RunFunc Run;                    // empty: a group, which prints its own help

  std::string Name() const;       // the first word of Use
  bool IsGroup() const { return !Run; }
};

// The rows joined into a tree. Children are kept sorted by name, the order
// help pages and completions list them in.
class Tree {
 public:
  explicit Tree(std::vector<Command> rows);

  // The invariants the parser, help and completion rely on: the root first,
  // each row under an existing parent and named by its last path word, no
  // row or flag twice. The table is compiled in, so a test checks it.
  base::Status Check() const;

  const Command& Root() const { return rows_.at(0); }
  const std::vector<Command>& Rows() const { return rows_; }
  // Index of the row at path, or -1.
  int Find(const std::vector<std::string>& path) const;
  std::vector<const Command*> Children(const Command& c) const;
  // "hovrel gitea install".
  std::string CommandPath(const Command& c) const;
  const std::string& Program() const { return rows_.at(0).Use; }

 private:
  std::vector<Command> rows_;
};

}  // namespace hovrel::cli
