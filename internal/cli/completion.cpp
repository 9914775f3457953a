/*
 * Turns the command tree into a completion script for bash, zsh or fish. The rows are first
 * flattened into Nodes keyed by their space-joined path, and each script gets lookup tables over
 * those keys: the children of a path and the flags that take a value. When completing, a script
 * walks the typed words from the root, skips flags and their values, extends the path whenever a
 * word names a child, and offers what belongs to the path it reached. Bash and zsh share the
 * lookup functions through ShDialect; fish has its own, plus one complete line per child and flag.
 */
#include "internal/cli/completion.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/gotext.hpp"

namespace hovrel::cli {

namespace {

// What every script needs to know about one command.
struct Node {
  std::string path;  // "" for the root, else "gitea install"
  std::vector<const Command*> children;
  std::vector<Flag> flags;  // the command's own plus help (and version on the root)
};

// Flags are copied so that the built-in ones can be added, but children still point into tree,
// which therefore has to outlive the result. Since help is added to each command, no node is left
// without flags.
std::vector<Node> nodes(const Tree& tree) {
  std::vector<Node> out;
  for (const Command& c : tree.Rows()) {
    Node n;
    for (const std::string& w : c.Path) n.path += (n.path.empty() ? "" : " ") + w;
    n.children = tree.Children(c);
    n.flags = c.Flags;
    n.flags.push_back({"help", 'h', FlagKind::Bool, "help for " + c.Name()});
    if (c.Path.empty()) {
      n.flags.push_back({"version", 'v', FlagKind::Bool, "version for " + tree.Program()});
    }
    // Sorted after the built-in flags are added, so that they fall into place among the command's
    // own.
    std::sort(n.flags.begin(), n.flags.end(),
              [](const Flag& a, const Flag& b) { return a.Name < b.Name; });
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> spellings(const Flag& f) {
  std::vector<std::string> out{"--" + f.Name};
  if (f.Short) out.push_back(fmt::format("-{}", f.Short));
  return out;
}

// Single-quoted for POSIX shells and zsh.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes here, so a quote closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Single-quoted for fish, which escapes inside the quotes instead.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // The backslash needs escaping too, as fish would otherwise read it together with the
    // character after it: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string identifier(std::string_view program) {
  std::string out;
  // Shell function names are built from this, so "my-tool" becomes "my_tool". The cast matters
  // because isalnum is undefined for negative char values.
  for (char c : program) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Which words of the flags of a command take a value from the next word
// ("<path> <flag>"), as one case arm.
std::string valueFlagPatterns(const std::vector<Node>& ns) {
  std::vector<std::string> pats;
  for (const Node& n : ns) {
    for (const Flag& f : n.flags) {
      if (f.Kind == FlagKind::Bool) continue;
      // The key is the path, a space and the flag as typed: 'gitea install --to'. At the root the
      // path is empty and the key begins with the space, which is also what the script's "$1 $2"
      // gives for an empty $1.
      for (const std::string& s : spellings(f)) pats.push_back(shQuote(n.path + " " + s));
    }
  }
  // With no patterns the arm would start with a bare ")" and break the script; a case statement
  // without arms is valid.
  if (pats.empty()) return "";
  std::string out = "        ";
  for (size_t i = 0; i < pats.size(); ++i) out += (i ? "|" : "") + pats[i];
  return out + ") return 0 ;;\n";
}

// How a bash or zsh script names a command among its parent's children, and
// prints a list of words from a case arm.
struct ShDialect {
  // Plain function pointers, so the lambdas given for a dialect can't capture anything.
  std::string (*child)(const Command& c);
  std::string (*list)(const std::vector<std::string>& words);
};

// The lookup functions bash and zsh scripts share: the children and the flags
// of the command at a path, and which flags take the next word as a value.
std::string shLookups(std::string_view fn, const std::vector<Node>& ns, const ShDialect& d) {
  std::string children, flags;
  for (const Node& n : ns) {
    std::vector<std::string> kids, fl;
    for (const Command* c : n.children) kids.push_back(d.child(*c));
    for (const Flag& f : n.flags) {
      for (const std::string& s : spellings(f)) fl.push_back(s);
    }
    // A command without children gets no arm, and its lookup then prints nothing, which the
    // callers read as an empty list.
    if (!kids.empty()) children += fmt::format("        {}) {} ;;\n", shQuote(n.path), d.list(kids));
    flags += fmt::format("        {}) {} ;;\n", shQuote(n.path), d.list(fl));
  }
  // In these templates a doubled brace prints one brace and a single pair marks a named argument.
  // Inserted text is not scanned again, so braces in help texts do no harm.
  return fmt::format(R"SH({fn}_children() {{
    case "$1" in
{children}    esac
}}

{fn}_flags() {{
    case "$1" in
{flags}    esac
}}

# Whether flag $2 of the command at path $1 takes the next word as its value.
{fn}_takes_value() {{
    case "$1 $2" in
{values}    esac
    return 1
}}
)SH",
                     fmt::arg("fn", fn), fmt::arg("children", children), fmt::arg("flags", flags),
                     fmt::arg("values", valueFlagPatterns(ns)));
}

std::string bashScript(const Tree& tree) {
  const std::string prog = tree.Program();
  const std::string fn = "__" + identifier(prog);
  const ShDialect bash{
      .child = [](const Command& c) { return c.Name(); },
      .list = [](const std::vector<std::string>& words) { return "echo " + shQuote(join(words)); }};

  // Children arrive as one line of names, and the walk looks for the word with a space on both
  // sides, so "in" does not match "install". For "hovrel gitea install --to upgrade --y" the path
  // grows to "gitea install", --to makes the loop step over "upgrade", and the flags of that path
  // are matched against "--y". The word before the cursor is tested separately, because the loop
  // ends before it can tell that the current word is a value.
  return fmt::format(R"SH(# bash completion for {prog}
#
# Load it into the current shell with:
#   source <({prog} completion bash)

{lookups}
_{id}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" cmdpath="" word i
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${{COMP_WORDS[i]}}"
        case "$word" in
            -*)
                if {fn}_takes_value "$cmdpath" "$word"; then ((i++)); fi
                continue ;;
        esac
        case " $({fn}_children "$cmdpath") " in
            *" $word "*) cmdpath="${{cmdpath:+$cmdpath }}$word" ;;
        esac
    done
    # A flag's value: leave it to the default (file name) completion.
    if ((COMP_CWORD > 1)) && {fn}_takes_value "$cmdpath" "${{COMP_WORDS[COMP_CWORD-1]}}"; then
        return 0
    fi
    case "$cur" in
        -*) COMPREPLY=($(compgen -W "$({fn}_flags "$cmdpath")" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "$({fn}_children "$cmdpath")" -- "$cur")) ;;
    esac
}}

complete -o default -F _{id} {prog}
)SH",
                     fmt::arg("prog", prog), fmt::arg("fn", fn), fmt::arg("id", identifier(prog)),
                     fmt::arg("lookups", shLookups(fn, nodes(tree), bash)));
}

std::string zshScript(const Tree& tree) {
  const std::string prog = tree.Program();
  const std::string fn = "__" + identifier(prog);
  // _describe takes the children as "name:description".
  const ShDialect zsh{.child = [](const Command& c) { return shQuote(c.Name() + ":" + c.Short); },
                      .list = [](const std::vector<std::string>& words) {
                        // Prints one entry per line, because the script splits the output at
                        // newlines and a description contains spaces. Words are added as they are:
                        // child entries were quoted by the function above.
                        std::string out = "print -rl --";
                        for (const std::string& w : words) out += " " + w;
                        return out;
                      }};

  // zsh counts words from 1, so words[1] is the program and the walk starts at 2. Child entries
  // are cut at their first colon to get bare names, so a command name must not contain one. The
  // (Ie) subscript looks for an exact match and gives 0 when there is none. A command without
  // children offers files instead.
  return fmt::format(R"SH(#compdef {prog}
compdef _{id} {prog}

# zsh completion for {prog}
#
# Load it into the current shell (after compinit) with:
#   source <({prog} completion zsh)
# or save it as "_{id}" in a directory of $fpath.

{lookups}
_{id}() {{
    local cmdpath="" word i
    local -a kids names found
    for ((i = 2; i < CURRENT; i++)); do
        word=${{words[i]}}
        if [[ $word == -* ]]; then
            {fn}_takes_value "$cmdpath" "$word" && ((i++))
            continue
        fi
        kids=(${{(f)"$({fn}_children "$cmdpath")"}})
        names=(${{kids%%:*}})
        if (( ${{names[(Ie)$word]}} )); then
            cmdpath="${{cmdpath:+$cmdpath }}$word"
        fi
    done
    if (( CURRENT > 2 )) && {fn}_takes_value "$cmdpath" "${{words[CURRENT-1]}}"; then
        _files
        return
    fi
    if [[ ${{words[CURRENT]}} == -* ]]; then
        found=(${{(f)"$({fn}_flags "$cmdpath")"}})
        compadd -- $found
        return
    fi
    kids=(${{(f)"$({fn}_children "$cmdpath")"}})
    if (( ${{#kids}} )); then
        _describe -t commands '{prog} command' kids
    else
        _files
    fi
}}

# Loaded from $fpath the file body is the completion function itself.
if [ "$funcstack[1]" = "_{id}" ]; then
    _{id} "$@"
fi
)SH",
                     fmt::arg("prog", prog), fmt::arg("fn", fn), fmt::arg("id", identifier(prog)),
                     fmt::arg("lookups", shLookups(fn, nodes(tree), zsh)));
}

// Each child and each flag becomes a complete line of its own, with a condition that holds only
// while the typed words select the command it belongs to.
std::string fishScript(const Tree& tree) {
  const std::string prog = tree.Program();
  const std::string fn = "__" + identifier(prog);
  std::vector<Node> ns = nodes(tree);

  std::string children, values, completes;
  for (const Node& n : ns) {
    // The path is single-quoted inside the double-quoted condition so that it reaches the _at
    // function as one argument, even when it has spaces or is empty as for the root.
    std::string at = fmt::format("-n \"{}_at {}\"", fn, shQuote(n.path));
    std::vector<std::string> names;
    for (const Command* c : n.children) {
      names.push_back(c->Name());
      completes += fmt::format("complete -c {} {} -a {} -d {}\n", prog, at, c->Name(),
                               fishQuote(c->Short));
    }
    if (!names.empty()) {
      // Printed one name per line, since fish splits command output at newlines and contains must
      // see each name as a separate item.
      children += fmt::format("        case {}\n            printf '%s\\n' {}\n",
                              fishQuote(n.path), join(names));
    }
    for (const Flag& f : n.flags) {
      std::string spec = f.Short ? fmt::format("-s {} -l {}", f.Short, f.Name) : "-l " + f.Name;
      if (f.Kind != FlagKind::Bool) {
        // -r makes the flag require a value, and -F allows file names for it although the script
        // turns them off for the program as a whole.
        spec += " -r -F";
        for (const std::string& s : spellings(f)) values += " " + fishQuote(n.path + " " + s);
      }
      completes += fmt::format("complete -c {} {} {} -d {}\n", prog, at, spec, fishQuote(f.Help));
    }
  }
  // Each entry in values starts with a space, so they follow "case" directly as the patterns of a
  // single arm. Without entries the arm is left out.
  std::string valueCase =
      values.empty() ? "" : fmt::format("        case{}\n            return 0\n", values);

  // The _path function gets the finished words before the cursor and drops the program name. A
  // fish for loop can't jump ahead, so skip carries the news that the next word is a flag's value
  // over to the next round.
  return fmt::format(R"SH(# fish completion for {prog}
#
# Load it into the current shell with:
#   {prog} completion fish | source

function {fn}_children
    switch "$argv[1]"
{children}    end
end

# Whether flag $argv[2] of the command at path $argv[1] takes the next word as its value.
function {fn}_takes_value
    switch "$argv[1] $argv[2]"
{valueCase}    end
    return 1
end

# The command the words before the cursor select ("gitea install"), empty for the root.
function {fn}_path
    set -l words (commandline -opc)
    set -e words[1]
    set -l cmdpath ''
    set -l skip 0
    for word in $words
        if test $skip -eq 1
            set skip 0
            continue
        end
        if string match -q -- '-*' $word
            if {fn}_takes_value "$cmdpath" $word
                set skip 1
            end
            continue
        end
        if contains -- $word ({fn}_children "$cmdpath")
            if test -z "$cmdpath"
                set cmdpath $word
            else
                set cmdpath "$cmdpath $word"
            end
        end
    end
    echo $cmdpath
end

function {fn}_at
    set -l p ({fn}_path)
    test "$p" = "$argv[1]"
end

complete -c {prog} -f
{completes})SH",
                     fmt::arg("prog", prog), fmt::arg("fn", fn), fmt::arg("children", children),
                     fmt::arg("valueCase", valueCase), fmt::arg("completes", completes));
}

}  // namespace

// Also supplies the list in the error of CompletionScript, so a shell added there has to be added
// here.
const std::vector<std::string>& CompletionShells() {
  static const std::vector<std::string> kShells{"bash", "fish", "zsh"};
  return kShells;
}

base::Result<std::string> CompletionScript(const Tree& tree, std::string_view shell) {
  if (shell == "bash") return bashScript(tree);
  if (shell == "zsh") return zshScript(tree);
  if (shell == "fish") return fishScript(tree);
  return base::Failf("unsupported shell {} (want {})", base::Quote(shell),
                     fmt::join(CompletionShells(), ", "));
}

}  // namespace hovrel::cli
