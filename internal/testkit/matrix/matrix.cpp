#include "internal/testkit/matrix/matrix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/durable.hpp"
#include "internal/base/gotext.hpp"
#include "internal/testkit/durable.hpp"
#include "internal/testkit/ops/events.hpp"

namespace hovrel::testkit::matrix {
namespace {

namespace fs = std::filesystem;

bool isFail(Injection inj) { return inj == Injection::FailAtStart || inj == Injection::FailAtEnd; }
bool atStart(Injection inj) { return inj == Injection::FailAtStart || inj == Injection::CancelAtStart; }

struct Case {
  StageRef Stage;
  Injection Inj;
  // Not injected by the hook but planted by the fixture inside the stage:
  // judged as a failure at the stage's start, its own error in place of the
  // injected one.
  const PlantedFault* Planted = nullptr;
};

// The host as the run without injection had it at one end of a stage.
struct Point {
  StageRef Stage;
  bool Start = false;
  HostState State;
};

std::string injectedText(const Case& c) {
  return fmt::format("injected failure at the {} of stage {}", atStart(c.Inj) ? "start" : "end",
                     Describe(c.Stage));
}

// Counts the stages as they start and does the one injection, if any.
class Hook final : public core::StageHook {
 public:
  Hook(std::optional<Case> target, base::CancelFunc cancel) : target_(std::move(target)), cancel_(std::move(cancel)) {}
  // Told of every stage end the run reaches without an injection there.
  void OnPoint(std::function<void(const StageRef&, core::StagePoint)> f) { onPoint_ = std::move(f); }
  // Told of every stage end the run reaches, before any injection there.
  void OnEveryPoint(std::function<void(const StageRef&, core::StagePoint)> f) { onEveryPoint_ = std::move(f); }

  std::optional<base::Error> At(std::string_view stage, core::StagePoint point, bool fallible) override {
    std::lock_guard l(mu_);
    const std::string name(stage);
    StageRef ref{name, 0};
    if (point == core::StagePoint::Start) {
      ref.Occurrence = ++counts_[name];
      seen_.push_back({ref, fallible});
      open_[name].push_back(ref.Occurrence);
    } else {
      // A stage that failed never ends; the one ending is the newest of its name.
      auto& open = open_[name];
      if (!open.empty()) {
        ref.Occurrence = open.back();
        open.pop_back();
      }
    }
    if (onEveryPoint_) onEveryPoint_(ref, point);
    const bool injectHere =
        target_ && target_->Stage == ref && atStart(target_->Inj) == (point == core::StagePoint::Start);
    if (injectHere) fired_ = true;
    if (injectHere && isFail(target_->Inj)) return base::Error(injectedText(*target_));
    if (point == core::StagePoint::End) ended_.push_back(ref);
    if (injectHere) cancel_();
    if (onPoint_ && !injectHere) onPoint_(ref, point);
    return std::nullopt;
  }

  // The stages that ended as they do on success, in the order they ended.
  std::vector<StageRef> Ended() const {
    std::lock_guard l(mu_);
    return ended_;
  }

  std::vector<StageSeen> Seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  bool Fired() const {
    std::lock_guard l(mu_);
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Case> target_;
  base::CancelFunc cancel_;
  std::function<void(const StageRef&, core::StagePoint)> onPoint_;
  std::function<void(const StageRef&, core::StagePoint)> onEveryPoint_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::vector<int>> open_;
  std::vector<StageSeen> seen_;
  std::vector<StageRef> ended_;
  bool fired_ = false;
};

struct RunResult {
  HostState Before, After;
  std::vector<core::Event> Events;
  std::vector<StageSeen> Stages;
  std::vector<StageRef> Ended;
  std::vector<Point> Points;  // only for a run without injection of a matrix that undoes nothing
  bool Fired = false;
  std::vector<std::string> Problems;
};

// The key keeper is left out of the host a run is compared by: a key is
// kept before the change it guards and stays kept however the run ends, as
// undo never takes a key away. What the keeper holds is checked on its own:
// no run, failed or not, loses a kept key.
std::string keeperPrefix(const Fixture& fx) {
  std::error_code ec;
  const fs::path keys = fx.Store()->KeysDir();
  for (const fs::path& top : {fx.Root(), fs::weakly_canonical(fx.Root(), ec)}) {
    fs::path rel = keys.lexically_relative(top);
    if (!rel.empty() && *rel.begin() != "..") return rel.string();
  }
  return keys.string();
}

HostState captureOf(const Fixture& fx, const Normaliser& norm, const std::function<std::string(std::string)>& cell,
                    std::set<std::string>* kept = nullptr) {
  HostState s = Capture(fx.Root(), fx.Units(), fx.Databases(), norm, cell);
  for (auto& [name, unit] : fx.OtherServices(norm)) s.Units[name] = std::move(unit);
  const std::string keys = keeperPrefix(fx);
  for (auto it = s.Files.begin(); it != s.Files.end();) {
    if (it->first == keys || it->first.starts_with(keys + "/")) {
      if (kept != nullptr && it->first != keys) kept->insert(it->second.Content);
      it = s.Files.erase(it);
    } else {
      ++it;
    }
  }
  return s;
}

RunResult runOnce(const Matrix& m, const std::optional<Case>& c) {
  RunResult r;
  std::unique_ptr<Fixture> fx = m.Make();
  if (c && c->Planted != nullptr) fx->PlantFault(c->Planted->Name);
  Normaliser norm(fx->Root(), m.Volatiles);
  if (auto l = fx->Store()->Lock(); !l) r.Problems.push_back("the lock is held before the run: " + l.error().Message());
  auto cell = [&fx](std::string text) { return fx->ReadCell(std::move(text)); };
  std::set<std::string> keptBefore, keptAfter;
  r.Before = captureOf(*fx, norm, cell, &keptBefore);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A planted fault strikes on its own: the hook only counts the stages.
  auto hook = std::make_shared<Hook>(c && c->Planted == nullptr ? c : std::optional<Case>(), cancel);
  std::vector<std::string> captureProblems;
  if (!c && m.UndoesNothingFrom) {
    // On the operation's worker, which waits in the hook meanwhile.
    hook->OnPoint([&](const StageRef& s, core::StagePoint p) {
      try {
        r.Points.push_back(
            {s, p == core::StagePoint::Start, captureOf(*fx, norm, cell)});
      } catch (const std::exception& e) {
        captureProblems.push_back(e.what());
      }
    });
  }
  // The lock is tried where the operation stands between two steps: taken,
  // it was free, and is given back at once.
  std::vector<std::string> lockFree;
  hook->OnEveryPoint([&](const StageRef& s, core::StagePoint p) {
    if (auto l = fx->Store()->Lock()) {
      lockFree.push_back(fmt::format("{} of stage {}", p == core::StagePoint::Start ? "start" : "end", Describe(s)));
      (void)l->Unlock();
    }
  });
  std::vector<base::DurableCall> durableCalls;
  {
    base::DurableCallLog log;
    r.Events = fx->Run(ctx, hook);
    durableCalls = log.Calls();
  }
  for (std::string& p : captureProblems) r.Problems.push_back(std::move(p));
  if (!lockFree.empty()) {
    r.Problems.push_back(fmt::format("the host lock is free at the {}: every stage of an operation that writes runs under it",
                                     fmt::join(lockFree, ", ")));
  }
  const fs::path root = fx->Root();
  std::error_code ec;
  const fs::path realRoot = fs::weakly_canonical(root, ec);
  auto below = [&](const fs::path& p) -> std::optional<std::string> {
    for (const fs::path& top : {root, realRoot}) {
      if (top.empty()) continue;
      fs::path rel = p.lexically_relative(top);
      if (!rel.empty() && *rel.begin() != "..") return norm(rel.string());
    }
    return std::nullopt;
  };
  for (const UndurableReplace& u : UndurableReplaces(durableCalls, [&](const std::string& p) {
         auto rel = below(p);
         return rel && !m.NotDurable.contains(*rel);
       })) {
    r.Problems.push_back(testkit::Describe(u, *below(u.Path)));
  }
  cancel();
  r.Stages = hook->Seen();
  r.Fired = hook->Fired();
  r.Ended = hook->Ended();

  r.After = captureOf(*fx, norm, cell, &keptAfter);
  for (const std::string& k : keptBefore) {
    if (!keptAfter.contains(k)) r.Problems.push_back("the run took a kept SECRET_KEY out of the keeper");
  }
  if (auto l = fx->Store()->Lock(); !l) {
    r.Problems.push_back("the lock is still held after the run: " + l.error().Message());
  }
  auto finals = std::ranges::count_if(r.Events, [](const core::Event& e) { return core::IsTerminal(e); });
  if (finals != 1 || r.Events.empty() || !core::IsTerminal(r.Events.back())) {
    r.Problems.push_back(fmt::format("the events hold {} final events, and the last is {}", finals,
                                     r.Events.empty() ? "missing" : EventLine(r.Events.back())));
  }
  for (const std::string& secret : fx->Secrets()) {
    for (std::size_t i = 0; i < r.Events.size(); ++i) {
      std::string text = EventLine(r.Events[i]);
      if (!secret.empty() && text.find(secret) != std::string::npos) {
        r.Problems.push_back(fmt::format("event {} shows a secret: {}", i + 1, base::Quote(text)));
      }
    }
  }
  return r;
}

std::string outcomeOf(const RunResult& r) {
  if (r.Events.empty()) return "nothing";
  if (std::holds_alternative<core::Done>(r.Events.back())) return "Done";
  if (std::holds_alternative<core::Failed>(r.Events.back())) return "Failed";
  return "no final event";
}

// What a case may end in: the final event and the state that goes with it.
struct Acceptable {
  std::string Final;
  HostState State;
  std::string What;
};

std::vector<std::string> judge(const Matrix& m, const RunResult& base, const Case& c, const RunResult& r) {
  std::vector<std::string> problems = r.Problems;
  if (c.Planted != nullptr) {
    if (std::ranges::none_of(r.Stages, [&](const StageSeen& s) { return s.Stage == c.Stage; })) {
      problems.push_back(fmt::format("the planted fault never struck: the run did not reach stage {}",
                                     Describe(c.Stage)));
      return problems;
    }
  } else if (!r.Fired) {
    problems.push_back(fmt::format("the injection never fired: the run did not reach stage {}", Describe(c.Stage)));
    return problems;
  }
  auto indexOf = [&](const StageRef& s) -> std::ptrdiff_t {
    auto it = std::ranges::find_if(base.Stages, [&](const StageSeen& seen) { return seen.Stage == s; });
    return it == base.Stages.end() ? -1 : it - base.Stages.begin();
  };
  const std::ptrdiff_t at = indexOf(c.Stage);
  // Past a point once the stage that marks it ended in this run (a cancel
  // injected before it may still fail the run only after it), or, for a
  // point within its stage, once that stage's work ran.
  auto passes = [&](const PointOfNoReturn& p) {
    return std::ranges::find(r.Ended, p.After) != r.Ended.end() ||
           (p.Within && c.Stage == p.After && !atStart(c.Inj));
  };
  const PointOfNoReturn* passed = m.NoReturn && passes(*m.NoReturn) ? &*m.NoReturn : nullptr;
  for (const PointOfNoReturn& p : m.LaterNoReturns) {
    if (passes(p)) passed = &p;
  }
  // A cancel injected earlier may surface inside a later stage, before or
  // after the work that stage keeps: a point within a stage the run started
  // and did not end may have been passed too.
  const PointOfNoReturn* maybe = nullptr;
  auto started = [&](const StageRef& s) {
    return std::ranges::any_of(r.Stages, [&](const StageSeen& seen) { return seen.Stage == s; });
  };
  auto consider = [&](const PointOfNoReturn& p) {
    if (!isFail(c.Inj) && p.Within && !passes(p) && started(p.After)) maybe = &p;
  };
  if (m.NoReturn) consider(*m.NoReturn);
  for (const PointOfNoReturn& p : m.LaterNoReturns) consider(p);
  const HostState& success = base.After;
  auto pastPoint = [&](const PointOfNoReturn* p) {
    Acceptable a{"Failed", r.Before, "as it was before the run"};
    if (p != nullptr) {
      a.State = p->Leaves(r.Before, success);
      a.What = fmt::format("as the operation leaves it past its point of no return ({} stage {})",
                           p->Within ? "within" : "after", Describe(p->After));
    }
    return a;
  };
  // A run that undoes nothing stands where the failure struck: for an
  // injected failure that one point, for a cancel any point from it on up
  // to the end of the last stage the run started.
  std::vector<Acceptable> failedStates{pastPoint(passed)};
  if (maybe != nullptr && maybe != passed) failedStates.push_back(pastPoint(maybe));
  const std::ptrdiff_t keepsFrom = m.UndoesNothingFrom ? indexOf(*m.UndoesNothingFrom) : -1;
  if (keepsFrom >= 0 && at >= keepsFrom) {
    auto pointOf = [&](const StageRef& s, bool start) -> std::ptrdiff_t {
      auto it = std::ranges::find_if(base.Points, [&](const Point& p) { return p.Stage == s && p.Start == start; });
      return it == base.Points.end() ? -1 : it - base.Points.begin();
    };
    const std::ptrdiff_t from = pointOf(c.Stage, atStart(c.Inj));
    std::ptrdiff_t to = from;
    if (!isFail(c.Inj)) {
      to = static_cast<std::ptrdiff_t>(base.Points.size()) - 1;
      if (!r.Stages.empty()) to = std::max(from, pointOf(r.Stages.back().Stage, false));
    }
    if (from >= 0) failedStates.clear();
    for (std::ptrdiff_t i = from; from >= 0 && i <= to; ++i) {
      const Point& p = base.Points[static_cast<std::size_t>(i)];
      failedStates.push_back({"Failed", p.State,
                              fmt::format("as the run without injection had it at the {} of stage {}",
                                          p.Start ? "start" : "end", Describe(p.Stage))});
    }
  }
  auto warned = [&](const std::string& stage) {
    Acceptable a{"Done", success, fmt::format("as a run leaves it whose stage \"{}\" only warned", stage)};
    m.WarningStages.at(stage)(a.State);
    return a;
  };

  std::vector<Acceptable> accept;
  if (isFail(c.Inj) && m.WarningStages.contains(c.Stage.Name)) {
    accept.push_back(warned(c.Stage.Name));
    // Failed at its end, the warned stage had done its work.
    if (c.Inj == Injection::FailAtEnd) accept.push_back({"Done", success, "as a successful run leaves it"});
  } else if (isFail(c.Inj)) {
    accept.insert(accept.end(), failedStates.begin(), failedStates.end());
  } else {
    accept.insert(accept.end(), failedStates.begin(), failedStates.end());
    // A cancel stops the run at the first stage left that heeds it; only
    // when none is left may the run still end in Done.
    const std::size_t from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(at, 0)) + (atStart(c.Inj) ? 0 : 1);
    bool heeded = false;
    for (std::size_t i = from; i < base.Stages.size(); ++i) {
      const StageRef& stage = base.Stages[i].Stage;
      if (!m.Uncancellable.contains(stage) && !m.WarningStages.contains(stage.Name)) heeded = true;
    }
    if (!heeded) {
      accept.push_back({"Done", success, "as a successful run leaves it"});
      for (std::size_t i = from; i < base.Stages.size(); ++i) {
        const std::string& name = base.Stages[i].Stage.Name;
        if (m.WarningStages.contains(name)) accept.push_back(warned(name));
      }
    }
  }

  if (m.EndsInVerdict) {
    // The verdict looks at the host: Done on the successful run's state and
    // on no other. A cancel reaches the verdict's probes too.
    const std::size_t n = accept.size();
    for (std::size_t i = 0; i < n; ++i) {
      accept[i].Final = accept[i].State == success ? "Done" : "Failed";
      if (!isFail(c.Inj) && accept[i].Final == "Done") accept.push_back({"Failed", accept[i].State, accept[i].What});
    }
  }

  const std::string outcome = outcomeOf(r);
  std::vector<const Acceptable*> matching;
  for (const Acceptable& a : accept) {
    if (a.Final == outcome) matching.push_back(&a);
  }
  if (matching.empty()) {
    std::vector<std::string> wants;
    for (const Acceptable& a : accept) wants.push_back(a.Final);
    problems.push_back(fmt::format("the run ends in {} ({}), want {}{}", outcome,
                                   r.Events.empty() ? "" : EventLine(r.Events.back()), fmt::join(wants, " or "),
                                   !isFail(c.Inj) && outcome == "Done"
                                       ? ": a cancel must stop the run unless every stage left is Uncancellable"
                                       : ""));
  } else if (std::ranges::none_of(matching, [&](const Acceptable* a) { return a->State == r.After; })) {
    std::string text = fmt::format("the run ends in {} but the host is not {}:", outcome, matching.front()->What);
    for (const std::string& line : Diff(matching.front()->State, r.After)) text += "\n      " + line;
    problems.push_back(std::move(text));
  }
  const bool injectedWarned = std::ranges::any_of(r.Events, [&](const core::Event& e) {
    const auto* w = std::get_if<core::Warning>(&e);
    return w != nullptr && w->Msg.find(injectedText(c)) != std::string::npos;
  });
  if (isFail(c.Inj) && m.EndsInVerdict) {
    if (!injectedWarned) problems.push_back("no warning carries the injected error");
  } else if (c.Planted == nullptr && isFail(c.Inj) && outcome == "Failed" && !injectedWarned &&
             std::get<core::Failed>(r.Events.back()).Err.Message().find(injectedText(c)) == std::string::npos) {
    // A final error about the state the run leaves (a key kept in force,
    // say) may tell the failure that started the undo as a warning first.
    problems.push_back("neither the final Failed nor a warning carries the injected error: " +
                       EventLine(r.Events.back()));
  }
  return problems;
}

std::string heading(const Matrix& m, const Case& c) {
  if (c.Planted != nullptr) {
    return fmt::format("{}: planted fault \"{}\" in stage {}", m.Operation, c.Planted->Name, Describe(c.Stage));
  }
  return fmt::format("{}: {} of stage {}", m.Operation, Describe(c.Inj), Describe(c.Stage));
}

// The case's problems as failures, unless it is a known fault: then only
// its no longer breaking is one.
std::vector<std::string> verdict(const Matrix& m, const Case& c, const std::vector<std::string>& problems) {
  std::string head = heading(m, c);
  auto known = std::ranges::find_if(m.Known, [&](const KnownFault& k) {
    return c.Planted == nullptr && k.Stage == c.Stage && k.Inj == c.Inj;
  });
  if (known != m.Known.end()) {
    if (problems.empty()) return {head + ": listed as a known fault, but it holds now; take it off the list"};
    std::cout << "[ matrix ] known fault, " << head << " (" << known->Why << ")\n";
    return {};
  }
  if (problems.empty()) return {};
  std::string text = head + ":";
  for (const std::string& p : problems) text += "\n    " + p;
  return {text};
}

std::optional<RunResult> baseline(const Matrix& m, std::vector<std::string>& failures) {
  RunResult base = runOnce(m, std::nullopt);
  std::vector<std::string> problems = base.Problems;
  if (outcomeOf(base) != "Done") {
    problems.push_back("the run without injection ends in " +
                       (base.Events.empty() ? std::string("nothing") : EventLine(base.Events.back())));
  }
  if (base.Stages.empty()) problems.push_back("the run without injection goes through no stage");
  if (problems.empty()) return base;
  std::string text = m.Operation + ", run without injection:";
  for (const std::string& p : problems) text += "\n    " + p;
  failures.push_back(std::move(text));
  return std::nullopt;
}

}  // namespace

LeavesFn KeepsAsSuccess(std::function<bool(const std::string& path)> keeps) {
  return [keeps = std::move(keeps)](const HostState& before, const HostState& success) {
    HostState s = before;
    for (const auto& [path, e] : success.Files) {
      if (keeps(path)) s.Files[path] = e;
    }
    return s;
  };
}

LeavesFn KeepsAsSuccess(std::vector<std::string> paths) {
  return [paths = std::move(paths)](const HostState& before, const HostState& success) {
    HostState s = before;
    for (const std::string& p : paths) {
      auto it = success.Files.find(p);
      if (it == success.Files.end()) {
        ADD_FAILURE() << "a successful run leaves no " << p << ", which the point of no return keeps";
        continue;
      }
      s.Files[p] = it->second;
    }
    return s;
  };
}

bool Under(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

std::string Describe(Injection inj) {
  switch (inj) {
    case Injection::FailAtStart: return "fail at the start";
    case Injection::FailAtEnd: return "fail at the end";
    case Injection::CancelAtStart: return "cancel at the start";
    case Injection::CancelAtEnd: return "cancel at the end";
  }
  return "?";
}

std::string Describe(const StageRef& s) {
  return s.Occurrence == 1 ? fmt::format("\"{}\"", s.Name) : fmt::format("\"{}\" #{}", s.Name, s.Occurrence);
}

Report RunMatrix(const Matrix& m) {
  Report rep;
  auto base = baseline(m, rep.Failures);
  if (!base) return rep;
  rep.Stages = base->Stages;
  for (const StageSeen& s : base->Stages) {
    for (Injection inj : kInjections) {
      if (isFail(inj) && !s.Fallible) continue;
      Case c{s.Stage, inj};
      std::cout << "[ matrix ] " << heading(m, c) << "\n" << std::flush;
      ++rep.Cases;
      for (std::string& f : verdict(m, c, judge(m, *base, c, runOnce(m, c)))) rep.Failures.push_back(std::move(f));
    }
  }
  for (const PlantedFault& p : m.Planted) {
    Case c{p.Stage, Injection::FailAtStart, &p};
    std::cout << "[ matrix ] " << heading(m, c) << "\n" << std::flush;
    ++rep.Cases;
    for (std::string& f : verdict(m, c, judge(m, *base, c, runOnce(m, c)))) rep.Failures.push_back(std::move(f));
  }
  return rep;
}

std::vector<std::string> RunCase(const Matrix& m, const StageRef& stage, Injection inj) {
  std::vector<std::string> failures;
  auto base = baseline(m, failures);
  if (!base) return failures;
  Case c{stage, inj};
  return verdict(m, c, judge(m, *base, c, runOnce(m, c)));
}

std::vector<std::string> RunPlanted(const Matrix& m, const PlantedFault& fault) {
  std::vector<std::string> failures;
  auto base = baseline(m, failures);
  if (!base) return failures;
  Case c{fault.Stage, Injection::FailAtStart, &fault};
  return verdict(m, c, judge(m, *base, c, runOnce(m, c)));
}

void Fixture::PlantFault(const std::string& fault) { ADD_FAILURE() << "the fixture plants no fault \"" << fault << "\""; }

void ExpectHolds(const Matrix& m) {
  Report rep = RunMatrix(m);
  std::vector<std::string> names;
  for (const StageSeen& s : rep.Stages) names.push_back(Describe(s.Stage) + (s.Fallible ? "" : " (cannot fail)"));
  std::cout << fmt::format("[ matrix ] {}: {} stages ({}), {} injected runs\n", m.Operation, rep.Stages.size(),
                           fmt::join(names, ", "), rep.Cases);
  for (const std::string& f : rep.Failures) ADD_FAILURE() << f;
}

void ExpectCaseHolds(const Matrix& m, const StageRef& stage, Injection inj) {
  for (const std::string& f : RunCase(m, stage, inj)) ADD_FAILURE() << f;
}

}  // namespace hovrel::testkit::matrix
