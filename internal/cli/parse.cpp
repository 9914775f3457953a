#include "internal/cli/parse.hpp"

#include <map>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/cli/help.hpp"
#include "internal/version/version.hpp"

namespace hovrel::cli {

// Binds every row of the tree to a CLI11 app with storage of its own, so one
// Parser is one parse and nothing lingers between runs.
class Parser {
 public:
  explicit Parser(const Tree& tree)
      : tree_(tree),
        values_(tree.Rows().size()),
        words_(tree.Rows().size()),
        options_(tree.Rows().size()),
        apps_(tree.Rows().size()) {
    root_.name(tree.Program());
    root_.set_version_flag("-v,--version", std::string(version::Line()));
    bind(0, &root_);
  }

  base::Status Run(const base::Context& ctx, const std::vector<std::string>& args, const core::Operations& ops,
                   Output& out) {
    // CLI11 consumes its argument vector from the back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      root_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      return out.Write(HelpPage(tree_, tree_.Rows()[selected(false)]));
    } catch (const CLI::CallForVersion&) {
      return out.Write(fmt::format("{}\n", version::Line()));
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == 0) return base::Ok();
      return base::Fail(base::Error(e.what()));
    }

    int idx = selected(true);
    const Command& cmd = tree_.Rows()[idx];
    if (cmd.IsGroup()) return out.Write(HelpPage(tree_, cmd));
    if (auto s = checkRequired(idx); !s) return s;
    if (auto s = checkExactlyOne(idx); !s) return s;
    if (auto s = checkArgs(cmd, words_[idx]); !s) return s;
    Invocation in{ctx, ops, out, tree_, cmd, values_[idx], words_[idx]};
    return cmd.Run(in);
  }

 private:
  void bind(int idx, CLI::App* app) {
    const Command& cmd = tree_.Rows()[idx];
    apps_[idx] = app;
    byApp_[app] = idx;
    app->require_subcommand(0, 1);
    // Every command collects its positional words itself: the rules and
    // messages about them are the command's, not the parser's.
    app->add_option("words", words_[idx])->expected(0, -1);
    for (const Flag& f : cmd.Flags) {
      options_[idx][f.Name] = bindFlag(app, values_[idx].values_[f.Name], f);
    }
    for (const Command* child : tree_.Children(cmd)) {
      bind(tree_.Find(child->Path), app->add_subcommand(child->Name(), child->Short));
    }
  }

  static CLI::Option* bindFlag(CLI::App* app, FlagValues::Value& v, const Flag& f) {
    std::string names = f.Short ? fmt::format("-{},--{}", f.Short, f.Name) : "--" + f.Name;
    CLI::Option* opt = nullptr;
    switch (f.Kind) {
      case FlagKind::Bool: opt = app->add_flag(names, v.b, f.Help); break;
      case FlagKind::Text: opt = app->add_option(names, v.s, f.Help); break;
      case FlagKind::Int: opt = app->add_option(names, v.i, f.Help); break;
      case FlagKind::TextList:
        // One value per occurrence: "--var a=1 --var b=2".
        opt = app->add_option(names, v.list, f.Help)->allow_extra_args(false);
        break;
    }
    return opt;
  }

  // Only the command that runs needs its required flags; a parent's do not
  // hold back its subcommands.
  base::Status checkRequired(int idx) const {
    std::vector<std::string> missing;
    for (const Flag& f : tree_.Rows()[idx].Flags) {
      if (f.Required && options_[idx].at(f.Name)->count() == 0) missing.push_back(base::Quote(f.Name));
    }
    if (missing.empty()) return base::Ok();
    std::string names;
    for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
    return base::Failf("required flag(s) {} not set", names);
  }

  base::Status checkExactlyOne(int idx) const {
    for (const auto& group : tree_.Rows()[idx].ExactlyOneOf) {
      std::string names;
      int given = 0;
      for (const std::string& f : group) {
        names += (names.empty() ? "" : ", ") + base::Quote(f);
        if (options_[idx].at(f)->count() > 0) ++given;
      }
      if (given == 0) return base::Failf("exactly one of the flags {} must be set, none was", names);
      if (given > 1) return base::Failf("exactly one of the flags {} must be set, {} were", names, given);
    }
    return base::Ok();
  }

  // The row that runs. Words a group does not know stop the descent there, so
  // "gitea bogus install" shows the gitea group's help rather than installing.
  int selected(bool stopAtWords) const {
    int idx = 0;
    for (;;) {
      std::vector<CLI::App*> subs = apps_[idx]->get_subcommands();
      if (subs.empty() || (stopAtWords && !words_[idx].empty())) return idx;
      idx = byApp_.at(subs.front());
    }
  }

  base::Status checkArgs(const Command& cmd, const std::vector<std::string>& words) const {
    int n = static_cast<int>(words.size());
    Args a = cmd.Positional;
    if (a.Max < 0 && n >= a.Min) return base::Ok();
    if (a.Min <= n && n <= a.Max) return base::Ok();
    if (a.Max == 0) {
      return base::Failf("unknown command {} for {}", base::Quote(words.front()),
                         base::Quote(tree_.CommandPath(cmd)));
    }
    if (a.Min == a.Max) return base::Failf("accepts {} arg(s), received {}", a.Min, n);
    if (a.Max < 0) return base::Failf("requires at least {} arg(s), only received {}", a.Min, n);
    if (a.Min == 0) return base::Failf("accepts at most {} arg(s), received {}", a.Max, n);
    return base::Failf("accepts between {} and {} arg(s), received {}", a.Min, a.Max, n);
  }

  const Tree& tree_;
  CLI::App root_;
  std::vector<FlagValues> values_;
  std::vector<std::vector<std::string>> words_;
  std::vector<std::map<std::string, CLI::Option*>> options_;
  std::vector<CLI::App*> apps_;
  std::map<const CLI::App*, int> byApp_;
};

base::Status Run(const base::Context& ctx, const Tree& tree, const std::vector<std::string>& args,
                 const core::Operations& ops, Output& out) {
  try {
    return Parser(tree).Run(ctx, args, ops, out);
  } catch (const CLI::Error& e) {
    // Only a malformed command table gets here: the parse itself is handled.
    return base::Failf("cli: {}", e.what());
  }
}

}  // namespace hovrel::cli
