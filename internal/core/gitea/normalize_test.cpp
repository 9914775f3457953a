// Unit normalisation: the delta, the property proof, and whole runs against
// the systemd back end with a mock manager that merges drop-ins on reload.

#include "internal/core/gitea/normalize.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/core/gitea/adopt_fixture_test.hpp"
#include "internal/gitea/unit.hpp"

namespace hovrel::core {
namespace {

using namespace adopttest;
using service::PropertyArray;
using service::PropertyStruct;
using service::PropertyValue;
using testkit::Contains;
using testkit::Outcome;

// The rendering side of the OperatorDelta cases. operatorDelta trims its lines and puts them into
// one set, headers and comment included, so a live line counts as known by its text alone,
// whatever section it stands in.
const std::string kRendered =
    "[Unit]\nDescription=Gitea\n\n[Service]\nUser=git\nExecStart=/usr/local/bin/gitea web\n"
    "Restart=always\n# a comment of the rendering\n\n[Install]\nWantedBy=multi-user.target\n";

// The comparison runs one way: a live line missing from the rendering moves, while a rendering
// line missing from the live unit goes unreported. With "Restart=on-failure" the set holds just
// "Restart=always", so the live line is unknown and moves, and "RestartSec=5s" follows under the
// same [Service] header.
TEST(OperatorDelta, MovesWhatTheRenderingLacks) {
  struct Case {
    std::string name;
    std::string live;
    std::string wantLines;  // after the header; empty: no delta at all
  };
  // Edge cases worth keeping: the first live text ends without a line feed, so its last line must
  // still be read. "Stray=1" comes before any header, when the current and the last written
  // section are both empty, so no header is put out. The continuation line loses its indentation
  // because lines are trimmed before they are copied.
  const std::vector<Case> cases = {
      {"same lines, other comments, blanks and indentation",
       "# hand-made\n[Unit]\n  Description=Gitea  \n\n\n[Service]\n; note\nUser=git\n"
       "\tExecStart=/usr/local/bin/gitea web\nRestart=always\n[Install]\nWantedBy=multi-user.target",
       ""},
      {"a setting the rendering lacks",
       "[Unit]\nDescription=Gitea\n[Service]\nUser=git\nLimitNOFILE=65535\nRestart=always\n",
       "[Service]\nLimitNOFILE=65535\n"},
      {"another restart policy",
       "[Service]\nUser=git\nRestart=on-failure\nRestartSec=5s\n",
       "[Service]\nRestart=on-failure\nRestartSec=5s\n"},
      {"[Install] never moves", "[Service]\nUser=git\n[Install]\nWantedBy=default.target\n", ""},
      {"each section header once, in order",
       "[Unit]\nAfter=mariadb.service\nDescription=Gitea\nWants=mariadb.service\n"
       "[Service]\nNice=5\n",
       "[Unit]\nAfter=mariadb.service\nWants=mariadb.service\n[Service]\nNice=5\n"},
      {"lines before any header go without one", "Stray=1\n[Service]\nUser=git\n", "Stray=1\n"},
      {"a line known anywhere in the rendering stays",
       "[Unit]\nUser=git\n[Service]\nDescription=Gitea\n", ""},
      {"continuation lines move as physical lines",
       "[Service]\nExecStartPre=/bin/true \\\n  --flag\n",
       "[Service]\nExecStartPre=/bin/true \\\n--flag\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With nothing moved the result is the empty string, without the header. The callers take a
    // non-empty delta as a drop-in to write, so a bare header would create a file that holds no
    // directive.
    std::string want = c.wantLines.empty() ? "" : std::string(kOperatorDropInHeader) + c.wantLines;
    EXPECT_EQ(operatorDelta(c.live, kRendered), want);
  }
}

PropertyValue str(std::string s) { return PropertyValue{std::move(s)}; }
// Builds the array form that stringList reads for Environment; a plain string in its place yields
// an empty list there.
PropertyValue strs(std::vector<std::string> items) {
  PropertyArray a;
  for (auto& s : items) a.push_back(str(std::move(s)));
  return PropertyValue{a};
}
// An ExecStart record: path, argv, ignore-failure, then run-time fields.
PropertyValue exec(std::vector<std::vector<std::string>> cmds, uint64_t started = 0) {
  // One struct per command, as comparableProp expects: it joins the records with " && " and skips
  // those with fewer than two fields.
  PropertyArray out;
  for (auto& argv : cmds) {
    // The first two fields, path and argument list, take part in the comparison. The start time
    // and the 77 lie behind them, so changing them must not show up as a difference. argv[0] is
    // read unchecked: a command needs at least one word.
    out.push_back(PropertyValue{PropertyStruct{{str(argv[0]), strs(argv), PropertyValue{false},
                                                 PropertyValue{started}, PropertyValue{uint32_t{77}}}}});
  }
  return PropertyValue{out};
}

// Feeds pairs of snapshots straight to the comparison, with no systemd in between, so the exact
// wording of a difference is fixed here. Those texts end up in the error of a failed swap.
TEST(UnexpectedPropertyDiff, OnlyRealDifferencesCount) {
  struct Case {
    std::string name;
    // A name may stand in one snapshot and be missing from the other; the missing side is then
    // shown as "<nil>".
    service::Properties before, after;
    std::vector<std::string> want;
  };
  // Run-time names are skipped before their values are looked up, so ExecMainStartTimestamp just
  // before and MemoryPeak just after are no differences. The capability names are skipped
  // likewise. For Environment the old entries are searched in the new list: USER=git and LANG=C
  // are not found and count as lost, in their old order, while the added GITEA_WORK_DIR is
  // ignored.
  const std::vector<Case> cases = {
      {"equal", {{"User", str("git")}}, {{"User", str("git")}}, {}},
      {"run-time properties",
       {{"MainPID", PropertyValue{uint32_t{1}}}, {"NRestarts", PropertyValue{uint32_t{0}}},
        {"MemoryCurrent", PropertyValue{uint64_t{1}}}, {"ExecMainStartTimestamp", PropertyValue{uint64_t{1}}},
        {"TasksCurrent", PropertyValue{uint64_t{9}}}, {"CPUUsageNSec", PropertyValue{uint64_t{5}}},
        {"StatusText", str("starting")}, {"Result", str("success")}, {"ControlGroup", str("/system.slice/a")},
        {"IOReadBytes", PropertyValue{uint64_t{1}}}, {"IPIngressBytes", PropertyValue{uint64_t{1}}}},
       {{"MainPID", PropertyValue{uint32_t{2}}}, {"NRestarts", PropertyValue{uint32_t{3}}},
        {"MemoryCurrent", PropertyValue{uint64_t{2}}}, {"MemoryPeak", PropertyValue{uint64_t{7}}},
        {"TasksCurrent", PropertyValue{uint64_t{12}}}, {"CPUUsageNSec", PropertyValue{uint64_t{50}}},
        {"StatusText", str("serving")}, {"Result", str("exit-code")}, {"ControlGroup", str("/system.slice/b")},
        {"IOReadBytes", PropertyValue{uint64_t{2}}}, {"IPIngressBytes", PropertyValue{uint64_t{2}}}},
       {}},
      // Named like run-time state, yet configuration.
      {"configured limits and settings",
       {{"MemoryMax", PropertyValue{uint64_t{4294967296}}}, {"TasksMax", PropertyValue{uint64_t{4915}}},
        {"CPUQuotaPerSecUSec", PropertyValue{uint64_t{1000000}}}, {"IOWeight", PropertyValue{uint64_t{100}}},
        {"MemoryDenyWriteExecute", PropertyValue{false}}, {"SuccessExitStatus", str("")},
        {"PIDFile", str("")}, {"GuessMainPID", PropertyValue{true}}, {"IPIngressFilterPath", strs({})},
        {"ProtectControlGroups", PropertyValue{false}}},
       {{"MemoryMax", PropertyValue{uint64_t{1073741824}}}, {"TasksMax", PropertyValue{uint64_t{64}}},
        {"CPUQuotaPerSecUSec", PropertyValue{uint64_t{500000}}}, {"IOWeight", PropertyValue{uint64_t{10}}},
        {"MemoryDenyWriteExecute", PropertyValue{true}}, {"SuccessExitStatus", str("SIGTERM")},
        {"PIDFile", str("/run/gitea.pid")}, {"GuessMainPID", PropertyValue{false}},
        {"IPIngressFilterPath", strs({"/sys/fs/bpf/f"})}, {"ProtectControlGroups", PropertyValue{true}}},
       {"CPUQuotaPerSecUSec: \"1000000\" → \"500000\"", "GuessMainPID: \"true\" → \"false\"",
        "IOWeight: \"100\" → \"10\"", "IPIngressFilterPath: \"[]\" → \"[/sys/fs/bpf/f]\"",
        "MemoryDenyWriteExecute: \"false\" → \"true\"", "MemoryMax: \"4294967296\" → \"1073741824\"",
        "PIDFile: \"\" → \"/run/gitea.pid\"", "ProtectControlGroups: \"false\" → \"true\"",
        "SuccessExitStatus: \"\" → \"SIGTERM\"", "TasksMax: \"4915\" → \"64\""}},
      {"the rendering's capability grant", {{"AmbientCapabilities", PropertyValue{uint64_t{0}}}},
       {{"AmbientCapabilities", PropertyValue{uint64_t{1024}}},
        {"CapabilityBoundingSet", PropertyValue{uint64_t{1024}}}},
       {}},
      {"environment: added is fine, lost is not",
       {{"Environment", strs({"USER=git", "HOME=/home/git", "LANG=C"})}},
       {{"Environment", strs({"HOME=/home/git", "GITEA_WORK_DIR=/var/lib/gitea"})}},
       {"Environment lost [USER=git LANG=C]"}},
      {"environment of another kind counts as empty",
       {{"Environment", strs({"A=1"})}}, {{"Environment", str("A=1")}},
       {"Environment lost [A=1]"}},
      {"exec records compare by command only",
       {{"ExecStart", exec({{"/bin/gitea", "web"}}, 10)}},
       {{"ExecStart", exec({{"/bin/gitea", "web"}}, 99)}},
       {}},
      {"a second ExecStart",
       {{"ExecStart", exec({{"/bin/gitea", "web"}})}},
       {{"ExecStart", exec({{"/bin/gitea", "web"}, {"/bin/gitea", "web", "--config", "/x"}})}},
       {"ExecStart: \"/bin/gitea [/bin/gitea web]\" → \"/bin/gitea [/bin/gitea web] && "
        "/bin/gitea [/bin/gitea web --config /x]\""}},
      {"changed and missing values, sorted",
       {{"Restart", str("on-failure")}, {"LimitNOFILE", str("65535")}},
       {{"Restart", str("always")}, {"Nice", PropertyValue{int32_t{5}}}},
       {"LimitNOFILE: \"65535\" → \"<nil>\"", "Nice: \"<nil>\" → \"5\"",
        "Restart: \"on-failure\" → \"always\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares order as well as text: the function sorts its result, so the expected lists must be
    // written sorted.
    EXPECT_EQ(unexpectedPropertyDiff(c.before, c.after), c.want);
  }
}

// Three edges of the loop: line feeds at the end, a blank line in the middle, and no text at all.
TEST(Indent, EveryLineFourBlanksIn) {
  EXPECT_EQ(indent("a\nb\n\n"), "    a\n    b");
  // A blank line between others is kept and gets its four blanks too; the stripping affects the
  // end of the text alone.
  EXPECT_EQ(indent("a\n\nb"), "    a\n    \n    b");
  // The blanks are added before the loop looks for a further line, so empty text still gives one
  // indented line.
  EXPECT_EQ(indent(""), "    ");
}

// What the fixture's default hand-written unit has beyond the rendering. It must match the drop-in
// byte for byte, header included, since checkOperatorDropIn compares an existing file with the
// delta as whole text.
const std::string kDelta = std::string(kOperatorDropInHeader) +
                           "[Service]\nRestart=on-failure\nRestartSec=5s\nLimitNOFILE=65535\n";

// A single log event, hence one entry in the list of event lines although it contains line feeds.
// The last line feed of kDelta is missing from it because indent drops it.
std::string deltaLog() {
  return "    operator directives moving to gitea.service.d/50-operator.conf (hovrel never "
         "touches that file):\n" +
         indent(kDelta);
}

// Logged as the last step of a dry run: normalizeBody returns right after it, before swapAndProve
// could deploy anything.
const std::string kWould =
    "    would: swap the unit base to hovrel's template (live paths) + write the drop-in, then "
    "PROVE effective-property equivalence via systemd — auto-rollback on any unexpected difference";

// The swap gets by with a daemon-reload, so one of these calls in the mock's record means the
// running service was touched.
bool restarted(const testkit::MockSystemd& mock) {
  for (const auto& c : mock.Calls()) {
    if (c.method == "StartUnit" || c.method == "StopUnit" || c.method == "RestartUnit") return true;
  }
  return false;
}

// The full path with the default unit: delta, base swap, drop-in, reload and proof, then a second
// run that must find nothing left to do.
TEST(NormalizeUnit, SwapsTheBaseAndProvesIt) {
  AdoptHost h;
  // Rendered from values given here rather than parsed from the live unit. That the file later
  // equals this text also shows that the facts read from the live unit were the right ones.
  const std::string rendered = *gitea::RenderUnit({.User = "git",
                                                   .Group = "git",
                                                   .Home = "/var/lib/gitea",
                                                   .WorkingDirectory = h.WorkDir(),
                                                   .BinaryPath = h.paths.Binary,
                                                   .ConfigPath = h.Config()});
  auto ev = EventLines(h.Adopt({.Apply = true, .NormalizeUnit = true}));
  auto tail = From(ev, "normalize unit");
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "==> normalize unit",
                      deltaLog(),
                      "    unit normalized: base is hovrel's template (future upgrades re-render "
                      "it safely), your directives live in the drop-in; PROVEN "
                      "property-equivalent — no restart needed",
                      "<== normalize unit",
                      "==> verify",
                      "    verify: secrets.ini carries all four values — doctor's secrets probe "
                      "is green",
                      "<== verify",
                      "done adopted: 2 change(s) applied — data untouched, no restart needed",
                  }));
  EXPECT_EQ(h.ReadUnitFile(), rendered);
  EXPECT_EQ(h.ReadUnitFile("gitea.service.d/50-operator.conf"), kDelta);
  EXPECT_FALSE(restarted(h.mock));

  // The inspection now recognises the unit as the template's, so normalizeBody returns before it
  // plans a delta. Had it gone on, the delta would be empty, as the operator's lines are no longer
  // in the main unit.
  auto again = EventLines(h.Adopt({.Apply = true, .NormalizeUnit = true}));
  EXPECT_TRUE(Contains(again, "    ok: the unit is already hovrel's template — nothing to normalize"));
  EXPECT_EQ(again.back(), "done adopted: 0 change(s) applied — data untouched, no restart needed");
  // The drop-in now holds the sole copy of the operator's directives, so a repeated run must leave
  // it alone.
  EXPECT_EQ(h.ReadUnitFile("gitea.service.d/50-operator.conf"), kDelta);
}

// A dry run reads the unit and any existing drop-in to report the delta, but must neither write
// nor take the property snapshot that a real swap starts with.
TEST(NormalizeUnit, DryRunOnlyTellsWhatItWouldDo) {
  // The inspection reads what systemd runs; the normalisation's snapshot of
  // every property would be a read of its own.
  auto readsOfAll = [](const AdoptHost& h) {
    return std::ranges::count_if(h.mock.Calls(), [](const auto& c) { return c.method == "GetAll"; });
  };
  // A run without normalisation gives the baseline. The inspection makes reads of its own, so
  // comparing the two counts holds even if their number changes, where a fixed figure would not.
  AdoptHost plain;
  EventLines(plain.Adopt({}));
  AdoptHost h;
  auto before = h.Snapshot();
  auto ev = EventLines(h.Adopt({.NormalizeUnit = true}));
  EXPECT_EQ(From(ev, "normalize unit"),
            (std::vector<std::string>{
                "==> normalize unit", deltaLog(), kWould, "<== normalize unit",
                "done dry-run: 2 change(s) planned — nothing applied; re-run with --yes to apply"}));
  EXPECT_EQ(h.Snapshot(), before);
  EXPECT_EQ(readsOfAll(h), readsOfAll(plain)) << "no snapshot in a dry run";
}

// The unit's drop-ins by file name, with their text.
std::map<std::string, std::string> dropIns(const AdoptHost& h) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error code passed, a missing directory gives an empty range instead of an exception,
  // so a unit without drop-ins yields an empty map.
  for (const auto& e : fs::directory_iterator(h.unitDir / "gitea.service.d", ec)) {
    out[e.path().filename().string()] = h.ReadUnitFile("gitea.service.d/" + e.path().filename().string());
  }
  return out;
}

// Overrides a MemoryMax in the main unit file, because systemd reads drop-ins after it; against
// another drop-in the order of the file names decides.
const std::string kLimitsDropIn = "[Service]\nMemoryMax=4G\n";

// A failed proof or step puts the old unit back byte for byte; the
// operator's own drop-ins, when there were any, stay.
TEST(NormalizeUnit, RollsBackOnAnyDifference) {
  // A case names the live unit, what is prepared on the host, and what must be reported and left
  // behind after the rollback.
  struct Case {
    std::string name;
    std::function<std::string(AdoptHost&)> unit;  // the live unit
    // May be null, for cases where the unit's text alone causes the failure.
    std::function<void(AdoptHost&)> setup;
    // {wd}, {bin} and {cfg} stand for paths of the host, which exists only once the loop body
    // runs; they are filled in there.
    std::string wantError;
    std::vector<std::string> wantWarnings;
    // Empty means that the whole drop-in directory must be gone after the rollback.
    std::map<std::string, std::string> keptDropIns;
  };
  // The first three fail in the proof for different reasons. A directive the live unit lacks
  // cannot be expressed in the delta, so the rendering's Restart=always shows through. An empty
  // "Environment=" clears the list, and from a drop-in it also clears what the rendering set. A
  // quoted ExecStart differs as text and moves, yet systemd reads the same command, which then
  // stands there twice.
  const std::vector<Case> cases = {
      {"no restart policy: the rendering's shows",
       [](AdoptHost& h) { return h.HandUnit("LimitNOFILE=65535\n"); }, nullptr,
       "core: adopt: the normalized unit is NOT property-equivalent — unexpected difference(s): "
       "Restart: \"<nil>\" → \"always\"; RestartSec: \"<nil>\" → \"2s\""},
      {"an environment the drop-in clears",
       [](AdoptHost& h) { return h.HandUnit("Restart=on-failure\nRestartSec=5s\nEnvironment=\n"); },
       nullptr,
       "core: adopt: the normalized unit is NOT property-equivalent — unexpected difference(s): "
       "Environment lost [USER=git HOME=/var/lib/gitea GITEA_WORK_DIR={wd}]"},
      {"a quoted ExecStart becomes a second one",
       [](AdoptHost& h) {
         std::string unit = h.HandUnit();
         std::string plain = fmt::format("ExecStart={} web --config {}", h.paths.Binary, h.Config());
         // The text searched for must match the fixture's line exactly: if it is not found,
         // replace gets npos as its position and throws.
         unit.replace(unit.find(plain), plain.size(),
                      fmt::format("ExecStart=\"{}\" web --config \"{}\"", h.paths.Binary, h.Config()));
         return unit;
       },
       nullptr,
       "core: adopt: the normalized unit is NOT property-equivalent — unexpected difference(s): "
       "ExecStart: \"{bin} [{bin} web --config {cfg}]\" → \"{bin} [{bin} web --config {cfg}] && "
       "{bin} [{bin} web --config {cfg}]\""},
      {"reload fails, and again in the rollback",
       [](AdoptHost& h) { return h.HandUnit(); },
       [](AdoptHost& h) { h.mock.FailMethod("Reload", "boom"); },
       "core: adopt: daemon-reload: systemd: daemon-reload: boom",
       {"rollback: daemon-reload: systemd: daemon-reload: boom"}},
      {"the operator's equal drop-in survives the rollback",
       [](AdoptHost& h) { return h.HandUnit(); },
       [](AdoptHost& h) {
         // Equal to the delta, so checkOperatorDropIn sets keep: the swap does not write the file
         // and the rollback does not remove it.
         h.root.Write("etc/systemd/system/gitea.service.d/50-operator.conf", kDelta, 0644);
         h.Publish();
         h.mock.FailMethod("Reload", "boom");
       },
       "core: adopt: daemon-reload: systemd: daemon-reload: boom",
       {"rollback: daemon-reload: systemd: daemon-reload: boom"},
       {{"50-operator.conf", kDelta}}},
      // The unit's own limit moves into 50-operator.conf, which sorts after
      // the operator's 10-limits.conf: the limit in force would drop.
      {"a limit another drop-in overrode",
       [](AdoptHost& h) { return h.HandUnit("Restart=on-failure\nRestartSec=5s\nMemoryMax=1G\n"); },
       [](AdoptHost& h) {
         h.root.Write("etc/systemd/system/gitea.service.d/10-limits.conf", kLimitsDropIn, 0644);
         // The limit must be in force before the run, since the first snapshot has to read 4G for
         // the later 1G to count as a difference.
         h.Publish();
       },
       "core: adopt: the normalized unit is NOT property-equivalent — unexpected difference(s): "
       "MemoryMax: \"4G\" → \"1G\"",
       {},
       {{"10-limits.conf", kLimitsDropIn}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptHost h;
    const std::string live = c.unit(h);
    h.WriteUnit(live);
    if (c.setup) c.setup(h);
    auto ev = EventLines(h.Adopt({.Apply = true, .NormalizeUnit = true}));
    std::string want = c.wantError;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{wd}", h.WorkDir()},
                              {"{bin}", h.paths.Binary},
                              {"{cfg}", h.Config()}}) {
      // Repeats until the placeholder is gone, as {bin} and {cfg} occur several times in one
      // message. A value must not contain its own placeholder, or this would not end.
      for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), value);
    }
    std::vector<std::string> wantTail = {"==> normalize unit"};
    auto tail = From(ev, "normalize unit");
    // Stops the test before tail[1] is read from a list that is too short.
    ASSERT_GE(tail.size(), 3u);
    wantTail.push_back(tail[1]);  // the delta line, checked elsewhere
    // Warnings come ahead of the "rolled back" line: a failed reload in the rollback is reported
    // and the rollback carries on, as the old unit file is already in place.
    for (const auto& w : c.wantWarnings) wantTail.push_back("warn " + w);
    wantTail.push_back("    rolled back — the unit is byte-identical to before");
    wantTail.push_back("<== normalize unit");
    // The stage closes before the failure is reported, because normalizeUnit sends StageDone
    // itself when its body fails.
    wantTail.push_back("failed " + want);
    EXPECT_EQ(tail, wantTail);
    EXPECT_EQ(h.ReadUnitFile(), live);
    if (c.keptDropIns.empty()) {
      EXPECT_FALSE(fs::exists(h.unitDir / "gitea.service.d")) << "the drop-in and its directory go";
    } else {
      EXPECT_EQ(dropIns(h), c.keptDropIns);
    }
    EXPECT_FALSE(restarted(h.mock));
  }
}

// What systemd reports about the running service moves between the two
// reads (the reload lands in the middle); the proof looks past it.
TEST(NormalizeUnit, RunTimeStateMovingBetweenTheReadsPasses) {
  AdoptHost h;
  // Sets several run-time properties from a few inputs, so that all of them differ between the two
  // calls below.
  auto runState = [&h](uint64_t memory, uint64_t tasks, const std::string& status) {
    h.mock.UpdateUnit("gitea.service", [&](MockUnit& u) {
      u.serviceProperties.insert_or_assign("MemoryCurrent", MockProperty::U64(memory));
      u.serviceProperties.insert_or_assign("MemoryPeak", MockProperty::U64(memory + 1));
      u.serviceProperties.insert_or_assign("TasksCurrent", MockProperty::U64(tasks));
      u.serviceProperties.insert_or_assign("CPUUsageNSec", MockProperty::U64(memory * 3));
      u.serviceProperties.insert_or_assign("StatusText", MockProperty::String(status));
    });
  };
  // The state the first snapshot sees: 100 << 20 is 104857600 bytes in MemoryCurrent.
  runState(uint64_t{100} << 20, 9, "starting");
  // The reload lies between the two snapshots, so changing the state here makes the second one see
  // 188743680 bytes, 14 tasks and another status text. Publish comes first, so the run-time values
  // are set on the unit as reloaded.
  h.mock.SetReloadHandler([&h, &runState] {
    h.Publish();
    runState(uint64_t{180} << 20, 14, "serving");
  });
  auto ev = EventLines(h.Adopt({.Apply = true, .NormalizeUnit = true}));
  EXPECT_TRUE(Contains(ev,
                       "    unit normalized: base is hovrel's template (future upgrades re-render it safely), "
                       "your directives live in the drop-in; PROVEN property-equivalent — no restart needed"))
      << testing::PrintToString(ev);
  EXPECT_EQ(ev.back(), "done adopted: 2 change(s) applied — data untouched, no restart needed");
  EXPECT_EQ(h.ReadUnitFile("gitea.service.d/50-operator.conf"), kDelta);
}

// The rollback brings its own context: a run cancelled mid-swap must still
// put the old unit back and reload it.
TEST(NormalizeUnit, ACancelledRunStillRollsBack) {
  AdoptHost h;
  const std::string live = h.ReadUnitFile();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> reloads = 0;
  // Fails the swap's own reload and cancels the run at the same moment. The count rises for
  // "Reload" alone: the first call gives 1 and fails, the second, from the rollback, gives 2 and
  // is let through.
  h.mock.SetFailureHook([&reloads, cancel = cancel](const std::string& method) -> std::optional<std::string> {
    if (method != "Reload" || ++reloads > 1) return std::nullopt;
    cancel();
    return "interrupted";
  });
  auto q = h.NewCore()->AdoptGitea(ctx, {.Apply = true, .NormalizeUnit = true});
  auto ev = EventLines(Drain(q));
  // Just the beginning is fixed, leaving open how the cancelled reload words its cause.
  EXPECT_TRUE(ev.back().starts_with("failed core: adopt: daemon-reload: ")) << ev.back();
  EXPECT_TRUE(Contains(ev, "    rolled back — the unit is byte-identical to before"));
  // A rollback that reused the run's context would reload under a cancelled one, and the failure
  // would appear as such a warning.
  for (const auto& line : ev) EXPECT_FALSE(line.starts_with("warn rollback")) << line;
  EXPECT_EQ(reloads.load(), 2) << "the rollback reloads too";
  EXPECT_EQ(h.ReadUnitFile(), live);
  EXPECT_FALSE(fs::exists(h.unitDir / "gitea.service.d"));
}

// Refusals that must leave the unit as it was. They come from two places: the drop-in conflict is
// found before adopt's first change, the missing HOME within the stage.
TEST(NormalizeUnit, RefusalsBeforeAnyWrite) {
  struct Case {
    std::string name;
    std::function<void(AdoptHost&)> setup;
    bool apply;
    std::string want;
  };
  const std::string otherDropIn =
      "core: adopt: gitea.service.d/50-operator.conf already exists with other directives — fold "
      "them into gitea.service or remove that file, then re-run";
  auto plantDropIn = [](AdoptHost& h) {
    h.root.Write("etc/systemd/system/gitea.service.d/50-operator.conf", "[Service]\nNice=5\n", 0644);
    h.Publish();
  };
  // The drop-in conflict is refused with and without apply, so a dry run does not promise a swap
  // that the real run would turn down.
  const std::vector<Case> cases = {
      {"another operator drop-in, dry run", plantDropIn, false, otherDropIn},
      {"another operator drop-in", plantDropIn, true, otherDropIn},
      {"no HOME in the environment",
       [](AdoptHost& h) {
         std::string unit = h.HandUnit();
         // Removes the 20 characters of "HOME=/var/lib/gitea ", trailing blank included; the count
         // must follow if the text changes. Without HOME the template cannot be rendered.
         unit.replace(unit.find("HOME=/var/lib/gitea "), 20, "");
         h.WriteUnit(unit);
       },
       true,
       "core: adopt: the live unit is missing values our template needs (gitea: unit Home is "
       "empty) — normalize by hand or keep the unit as-is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptHost h;
    c.setup(h);
    auto before = h.Snapshot();
    const std::string unit = h.ReadUnitFile();
    // Asking for a template gives adopt something else to write, so an unchanged host shows that
    // the refusal came before that as well.
    auto ev = h.Adopt({.Apply = c.apply,
                       .EmitTemplate = c.want == otherDropIn ? h.root.Under("/srv/t.ini") : "",
                       .NormalizeUnit = true});
    EXPECT_EQ(Outcome(ev), "failed: " + c.want);
    // The missing HOME is left out here: precheckOperatorDropIn lets a unit it cannot render pass,
    // so other steps may have written by the time the stage fails. For that case the unit file
    // alone is compared.
    if (c.want == otherDropIn) {
      EXPECT_EQ(h.Snapshot(), before) << "not even the template";
    }
    EXPECT_EQ(h.ReadUnitFile(), unit);
  }
}

// A missing unit is no error: the stage warns and closes normally, and the rest of the run goes on
// to its end.
TEST(NormalizeUnit, WithoutAUnitOnlyWarns) {
  AdoptHost h;
  fs::remove(h.unitDir / "gitea.service");
  auto ev = EventLines(h.Adopt({.Apply = true, .NormalizeUnit = true}));
  auto tail = From(ev, "normalize unit");
  // Keeps the stage's own three lines. A shorter list would be filled up with empty strings and
  // fail the comparison.
  tail.resize(3);
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "==> normalize unit",
                      "warn unit: no gitea.service on this host — nothing to normalize",
                      "<== normalize unit"}));
  // The same count as in a run that does swap the unit.
  EXPECT_EQ(ev.back(), "done adopted: 2 change(s) applied — data untouched, no restart needed");
}

}  // namespace
}  // namespace hovrel::core
