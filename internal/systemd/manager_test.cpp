/*
 * Drives the back end against a mock systemd on a private bus and checks the calls the mock
 * received, the values decoded and the text of the errors. The fixture injects an opener that
 * leads to that bus, so the connecting, sending and waiting code runs as it is. Where timing
 * matters, a helper thread waits until the mock has seen a call and then finishes the job, cancels
 * the context or kills the bus. The remaining tests need no bus: they cover value formatting, the
 * loginctl command and the user unit directory. Most errors are compared as whole strings, so a
 * change of wording in the back end shows up here.
 */
#include "internal/systemd/manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/testkit/dbus.hpp"
#include "internal/testkit/mocksystemd.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::systemd {
namespace {

using service::PropertyValue;
using service::Scope;
using testkit::MockCall;
using testkit::MockProperty;
using testkit::MockUnit;

// Success gives the empty string, so one comparison covers both outcomes: an expected "" means
// that the call must succeed.
std::string errText(const base::Status& s) { return s ? "" : s.error().Message(); }
template <class T>
std::string errText(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

std::vector<std::string> methods(const std::vector<MockCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.method);
  return out;
}

// Later calls overwrite earlier ones, and a method that was not called gives nullopt. Tests that
// use -> on the result count on the call having been made.
std::optional<MockCall> lastCall(const testkit::MockSystemd& mock, const std::string& method) {
  std::optional<MockCall> found;
  for (const auto& c : mock.Calls()) {
    if (c.method == method) found = c;
  }
  return found;
}

// A private bus with the mock manager on it; the back end reaches it through
// an injected connection, and records which bus each request asked for.
class DbusManagerTest : public ::testing::Test {
 protected:
  // The order of the members matters. The mock connects to the bus's address when it is built, and
  // the manager's opener uses the bus, the mutex and the list, so mgr comes after them and is
  // destroyed before them.
  testkit::PrivateBus bus;
  testkit::MockSystemd mock{bus.Address()};
  testkit::TempDir dir;
  // The opener can run on two threads at once, as when a test starts a second unit from a helper
  // thread.
  std::mutex openedMu;
  std::vector<Scope> opened;
  std::unique_ptr<DbusManager> mgr = NewManager({
      .systemUnitDir = dir.Path("system").string(),
      .userUnitDir = dir.Path("user").string(),
      .openBus =
          [this](Scope s) {
            // Held until the opener returns, so connections are opened one at a time as well as
            // recorded one at a time.
            std::lock_guard g(openedMu);
            opened.push_back(s);
            return OpenBusAt(bus.Address());
          },
  });
  base::Context ctx = base::Context::Background();
};

TEST_F(DbusManagerTest, JobsWaitForTheirOwnResult) {
  struct Case {
    std::string name;
    std::string verb;
    std::string method;
    std::string result;
    // Makes the mock send JobRemoved ahead of the method reply, when the back end does not yet
    // know the path of its job.
    bool signalFirst;
    // The expected error text, empty for success.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"start done", "start", "StartUnit", "done", false, ""},
      {"start failed", "start", "StartUnit", "failed", false,
       "systemd: start gitea.service: job result \"failed\""},
      {"stop canceled", "stop", "StopUnit", "canceled", false,
       "systemd: stop gitea.service: job result \"canceled\""},
      {"restart dependency", "restart", "RestartUnit", "dependency", false,
       "systemd: restart gitea.service: job result \"dependency\""},
      {"removal before the reply", "restart", "RestartUnit", "done", true, ""},
      {"failure before the reply", "start", "StartUnit", "failed", true,
       "systemd: start gitea.service: job result \"failed\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock.SetUnit("gitea.service", {.jobResult = c.result});
    mock.SetSignalBeforeReply(c.signalFirst);
    // The mock's call list grows over the whole test. Each case adds two calls, so the third
    // starts at 4, and the first 4 are cut away below.
    size_t before = mock.Calls().size();

    base::Status st = c.verb == "start"  ? mgr->Start(ctx, "gitea.service")
                      : c.verb == "stop" ? mgr->Stop(ctx, "gitea.service")
                                         : mgr->Restart(ctx, "gitea.service");
    EXPECT_EQ(errText(st), c.want);

    auto calls = mock.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<ptrdiff_t>(before));
    // Checks the order as well as the set: the subscription has to come before the job. It is an
    // ASSERT because calls[1] is read next.
    ASSERT_EQ(methods(calls), (std::vector<std::string>{"Subscribe", c.method}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"gitea.service", "replace"}));
  }
  // Each job was finished, so none of the calls above returned on a job still queued.
  EXPECT_TRUE(mock.PendingJobs().empty());
}

TEST_F(DbusManagerTest, AnotherJobsRemovalIsNotTakenForOurs) {
  // An empty jobResult leaves the job pending until FinishJobs is called, which puts the timing in
  // the test's hands.
  mock.SetUnit("other.service", {.jobResult = ""});
  mock.SetUnit("gitea.service", {.jobResult = ""});
  base::Status other;
  std::jthread otherJob([&] { other = mgr->Start(ctx, "other.service"); });
  // Makes sure that the other unit's call is the first StartUnit, so that the finisher's count of
  // 2 can only be reached by ours.
  ASSERT_TRUE(mock.WaitForCall("StartUnit", 1));
  std::jthread finisher([&] {
    if (!mock.WaitForCall("StartUnit", 2)) return;
    // The failure of the other job is announced first. A wait that took any JobRemoved for its own
    // would report "failed" for gitea.service here.
    mock.FinishJobs("other.service", "failed");
    mock.FinishJobs("gitea.service", "done");
  });
  EXPECT_TRUE(mgr->Start(ctx, "gitea.service"));
  // The thread writes to other, so it has to be joined before the result is read.
  otherJob.join();
  EXPECT_EQ(errText(other), "systemd: start other.service: job result \"failed\"");
}

TEST(DbusManagerEnv, SystemBusAddressFromTheEnvironment) {
  testkit::PrivateBus bus;
  testkit::TempDir dir;
  // Set before the mock's thread exists; the default opener reads it.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
  {
    // The inner block ends the mock before the variable is unset, so the environment does not
    // change while the mock is running.
    testkit::MockSystemd mock(bus.Address());
    mock.SetUnit("gitea.service", {.jobResult = "failed"});
    // No openBus is given, so the default opener is the one under test. The empty user directory
    // is fine because starting a unit touches no files.
    auto mgr = NewManager({.systemUnitDir = dir.Path("system").string(), .userUnitDir = ""});
    base::Status st = mgr->Start(base::Context::Background(), "gitea.service");
    // This result was set on the mock, so the text shows that the request reached the private bus
    // through the variable.
    EXPECT_EQ(errText(st), "systemd: start gitea.service: job result \"failed\"");
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(DbusManagerTest, CancellingEndsTheWaitButNotTheJob) {
  mock.SetUnit("gitea.service", {.jobResult = ""});
  auto [jobCtx, cancel] = base::WithCancel(ctx);
  // Cancels only once the mock has seen StartUnit, so the job exists by then and the test is not
  // about a request that was never sent.
  std::jthread canceller([&, cancel = cancel] {
    if (mock.WaitForCall("StartUnit")) cancel();
  });
  base::Status st = mgr->Start(jobCtx, "gitea.service");
  // An ASSERT, since reading the error of a successful status makes no sense.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsCancelled());
  EXPECT_EQ(st.error().Message(), "systemd: start gitea.service: context canceled");
  // The job is still queued in the mock: giving up the wait sent nothing to cancel it.
  EXPECT_EQ(mock.PendingJobs().size(), 1u);
}

TEST_F(DbusManagerTest, AnAlreadyCancelledContextFailsAsCancelled) {
  mock.SetUnit("gitea.service", {});
  auto [done, cancel] = base::WithCancel(ctx);
  // Cancelled before any request, so neither the job nor the query below may wait for an answer.
  cancel();
  base::Status st = mgr->Stop(done, "gitea.service");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsCancelled());
  auto active = mgr->IsActive(done, "gitea.service");
  ASSERT_FALSE(active);
  // Opening the connection takes no context, so that step still succeeds and the error names the
  // query, not the connecting.
  EXPECT_EQ(active.error().Message(), "systemd: querying gitea.service: context canceled");
}

TEST_F(DbusManagerTest, AJobThatEndsLaterIsAwaited) {
  mock.SetUnit("gitea.service", {.jobResult = ""});
  // Start has to block until this thread finishes the job, because the mock will not do it alone.
  std::jthread finisher([&] {
    if (mock.WaitForCall("StartUnit")) mock.FinishJobs("gitea.service", "done");
  });
  EXPECT_TRUE(mgr->Start(ctx, "gitea.service"));
  // The mock's unit is active by now, so Start did not return before its job had taken effect.
  EXPECT_EQ(mock.Unit("gitea.service").activeState, "active");
}

TEST_F(DbusManagerTest, AClosedConnectionEndsTheWait) {
  mock.SetUnit("gitea.service", {.jobResult = ""});
  std::jthread killer([&] {
    // Killing the bus daemon drops the connection while the job is pending. No JobRemoved can come
    // after that, so only noticing the closed connection ends the wait.
    if (mock.WaitForCall("StartUnit")) ::kill(bus.Pid(), SIGKILL);
  });
  base::Status st = mgr->Start(ctx, "gitea.service");
  ASSERT_FALSE(st);
  // A lost connection must not look like a cancellation by the caller.
  EXPECT_FALSE(st.error().IsCancelled());
  EXPECT_EQ(st.error().Message(), "systemd: start gitea.service: bus connection closed");
  // The errno has to survive the wrapping that adds the verb and unit, so that callers can test
  // for it without parsing text.
  EXPECT_TRUE(st.error().HasErrno(ECONNRESET));
}

TEST_F(DbusManagerTest, RefusedRequestsAndConnectionFailures) {
  // Here the refusal is the reply to StartUnit itself: no job is queued, and the peer's message is
  // passed on behind the verb and unit.
  EXPECT_EQ(errText(mgr->Start(ctx, "nope.service")),
            "systemd: start nope.service: Unit nope.service not found.");
  mock.SetUnit("gitea.service", {});
  // The failure comes before RestartUnit is sent, so the error is the one from Subscribe under the
  // restart's prefix.
  mock.FailMethod("Subscribe", "Access denied");
  EXPECT_EQ(errText(mgr->Restart(ctx, "gitea.service")),
            "systemd: restart gitea.service: Access denied");

  // An opener whose socket path does not exist, so each attempt to connect fails.
  auto nowhere = NewManager({.systemUnitDir = dir.Path("system").string(), .openBus = [&](Scope) {
                               return OpenBusAt("unix:path=" + dir.Path("no-socket").string());
                             }});
  // One text serves for all of these calls because connect makes the whole message, and no
  // operation adds its verb or unit to it.
  const std::string want = "systemd: connecting: no such file or directory";
  EXPECT_EQ(errText(nowhere->Start(ctx, "gitea.service")), want);
  EXPECT_EQ(errText(nowhere->Enable(ctx, "gitea.service")), want);
  EXPECT_EQ(errText(nowhere->IsActive(ctx, "gitea.service")), want);
  EXPECT_EQ(errText(nowhere->IsEnabled(ctx, "gitea.service")), want);
  EXPECT_EQ(errText(nowhere->DaemonReload(ctx, Scope::System)), want);
  EXPECT_EQ(errText(nowhere->ServiceProperties(ctx, "gitea.service")), want);
  EXPECT_EQ(errText(nowhere->ServiceProperty(ctx, "gitea.service", "Restart")), want);
}

TEST_F(DbusManagerTest, IsActiveOnlyForTheActiveState) {
  struct Case {
    std::string state;
    bool want;
  };
  // States on the way into or out of "active" must give false, and so must "reloading".
  for (const Case& c : std::vector<Case>{{"active", true},
                                         {"activating", false},
                                         {"reloading", false},
                                         {"deactivating", false},
                                         {"failed", false},
                                         {"inactive", false}}) {
    SCOPED_TRACE(c.state);
    mock.SetUnit("gitea.service", {.activeState = c.state});
    auto got = mgr->IsActive(ctx, "gitea.service");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The request names the one unit asked about and nothing else.
  EXPECT_EQ(lastCall(mock, "ListUnitsByNames")->args, std::vector<std::string>{"gitea.service"});

  // systemd answers for a unit it does not know with a not-found status.
  auto unknown = mgr->IsActive(ctx, "nope.service");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // Unlisted, the unit yields an empty array in the reply. That has to be an error, although its
  // state is active, and not a plain false.
  mock.SetUnit("gitea.service", {.activeState = "active", .listed = false});
  EXPECT_EQ(errText(mgr->IsActive(ctx, "gitea.service")),
            "systemd: querying gitea.service: no unit status returned");
  mock.FailMethod("ListUnitsByNames", "boom");
  EXPECT_EQ(errText(mgr->IsActive(ctx, "gitea.service")), "systemd: querying gitea.service: boom");
}

TEST_F(DbusManagerTest, IsEnabledByTheUnitFileState) {
  struct Case {
    std::string name;
    std::string state;
    // Overrides the path the mock reports for the unit file; most cases leave it empty.
    std::string path;
    bool want;
  };
  // The last case has an enabled file whose base name is "gitea.service.bak". It must be passed
  // over, because the name has to match in full.
  const std::vector<Case> cases = {
      {"enabled", "enabled", "", true},
      {"enabled at run time", "enabled-runtime", "", true},
      {"disabled", "disabled", "", false},
      {"static", "static", "", false},
      {"masked", "masked", "", false},
      {"no unit file", "", "", false},
      {"a file by another name", "enabled", "/etc/systemd/system/gitea.service.bak", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock.SetUnit("gitea.service", {.unitFileState = c.state, .unitFilePath = c.path});
    auto got = mgr->IsEnabled(ctx, "gitea.service");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The empty first entry stands for the empty state filter; the second is the name pattern.
  EXPECT_EQ(lastCall(mock, "ListUnitFilesByPatterns")->args,
            (std::vector<std::string>{"", "gitea.service"}));
  mock.FailMethod("ListUnitFilesByPatterns", "boom");
  EXPECT_EQ(errText(mgr->IsEnabled(ctx, "gitea.service")),
            "systemd: querying enablement of gitea.service: boom");
}

TEST_F(DbusManagerTest, EnableAndReload) {
  mock.SetUnit("gitea.service", {});
  ASSERT_TRUE(mgr->Enable(ctx, "gitea.service"));
  // The mock records arguments as text: the file, then runtime off and force on.
  EXPECT_EQ(lastCall(mock, "EnableUnitFiles")->args,
            (std::vector<std::string>{"gitea.service", "false", "true"}));
  EXPECT_FALSE(lastCall(mock, "Reload")) << "Enable must not reload";

  ASSERT_TRUE(mgr->DaemonReload(ctx, Scope::System));
  ASSERT_TRUE(mgr->DaemonReload(ctx, Scope::User));
  // A value other than System and User has to go to the system bus; the list of opened scopes
  // below shows that it does.
  ASSERT_TRUE(mgr->DaemonReload(ctx, static_cast<Scope>(7)));
  // Enable opened one connection and the three reloads one each, which makes 4. The comparison
  // below starts at the second to skip Enable's. No lock is needed to read the list, since no
  // helper thread runs in this test.
  EXPECT_EQ(opened.size(), 4u);
  EXPECT_EQ(std::vector<Scope>(opened.begin() + 1, opened.end()),
            (std::vector<Scope>{Scope::System, Scope::User, Scope::System}));

  mock.FailMethod("EnableUnitFiles", "boom");
  EXPECT_EQ(errText(mgr->Enable(ctx, "gitea.service")), "systemd: enabling gitea.service: boom");
  mock.FailMethod("Reload", "boom");
  EXPECT_EQ(errText(mgr->DaemonReload(ctx, Scope::System)), "systemd: daemon-reload: boom");
}

// What a reload changes is in place when DaemonReload returns: the unit
// normalisation compares properties read right after its reload.
TEST_F(DbusManagerTest, AReloadTakesEffectBeforeItsReply) {
  // Starts from "always" so that the value read after the reload can only come from the handler.
  mock.SetUnit("gitea.service",
               {.serviceProperties = {{"Restart", MockProperty::String("always")}}});
  int reloads = 0;
  mock.SetReloadHandler([&] {
    ++reloads;
    mock.UpdateUnit("gitea.service", [](MockUnit& u) {
      u.serviceProperties.insert_or_assign("Restart", MockProperty::String("on-failure"));
    });
  });
  ASSERT_TRUE(mgr->DaemonReload(ctx, Scope::System));
  // Read at once and without a pause, so the test fails if DaemonReload returns before the new
  // value is in place.
  auto restart = mgr->ServiceProperty(ctx, "gitea.service", "Restart");
  ASSERT_TRUE(restart) << restart.error().Message();
  EXPECT_EQ(*restart, PropertyValue{std::string("on-failure")});

  mock.FailMethod("Reload", "boom");
  EXPECT_FALSE(mgr->DaemonReload(ctx, Scope::System));
  // Still 1 after the second, refused reload: the handler ran for the first one only.
  EXPECT_EQ(reloads, 1) << "a failed reload reloads nothing";
}

TEST_F(DbusManagerTest, ResetFailedUnitClearsTheFailedState) {
  mock.SetUnit("gitea.service", {.activeState = "failed", .subState = "failed"});
  ASSERT_TRUE(mgr->ResetFailedUnit(ctx, "gitea.service"));
  EXPECT_EQ(lastCall(mock, "ResetFailedUnit")->args, std::vector<std::string>{"gitea.service"});
  EXPECT_EQ(mock.Unit("gitea.service").activeState, "inactive");
  // Exactly one connection was opened, and it was for the system bus.
  EXPECT_EQ(opened, std::vector<Scope>{Scope::System});

  // Nothing to clear on a unit in any other state: still no error.
  mock.SetUnit("gitea.service", {.activeState = "active", .subState = "running"});
  ASSERT_TRUE(mgr->ResetFailedUnit(ctx, "gitea.service"));
  EXPECT_EQ(mock.Unit("gitea.service").activeState, "active");

  // An unknown unit is an error, unlike a known one with nothing to reset.
  EXPECT_EQ(errText(mgr->ResetFailedUnit(ctx, "nope.service")),
            "systemd: reset-failed nope.service: Unit nope.service not loaded.");
  mock.FailMethod("ResetFailedUnit", "Access denied");
  EXPECT_EQ(errText(mgr->ResetFailedUnit(ctx, "gitea.service")),
            "systemd: reset-failed gitea.service: Access denied");
  // The same failing opener as in RefusedRequestsAndConnectionFailures, for the one bus operation
  // not covered there.
  auto nowhere = NewManager({.systemUnitDir = dir.Path("system").string(), .openBus = [&](Scope) {
                               return OpenBusAt("unix:path=" + dir.Path("no-socket").string());
                             }});
  EXPECT_EQ(errText(nowhere->ResetFailedUnit(ctx, "gitea.service")),
            "systemd: connecting: no such file or directory");
}

TEST_F(DbusManagerTest, ServicePropertiesKeepTheirBusTypes) {
  mock.SetUnit("gitea.service",
               {.serviceProperties = {
                    {"AmbientCapabilities", MockProperty::U64(uint64_t{1} << 10)},
                    {"Restart", MockProperty::String("always")},
                    {"Environment", MockProperty::Strings({"USER=git", "HOME=/home/git"})},
                    {"ExecStart", MockProperty::Exec(
                                      {{"/usr/local/bin/gitea", {"/usr/local/bin/gitea", "web"}}})},
                    {"NRestarts", MockProperty::U32(0)},
                    {"OOMScoreAdjust", MockProperty::I32(-100)},
                    {"RemainAfterExit", MockProperty::Bool(false)},
                    {"TimeoutStartUSec", MockProperty::U64(90'000'000)},
                    {"CPUQuotaPerSecUSec", MockProperty::I64(-1)},
                    {"Weight", MockProperty::Double(0.5)},
                }});

  // One property is read alone first, to check the bus type of a single Get; the whole set
  // follows.
  auto caps = mgr->ServiceProperty(ctx, "gitea.service", "AmbientCapabilities");
  ASSERT_TRUE(caps) << caps.error().Message();
  // Asserts that the value is held as a uint64_t, since std::get on the next line would throw for
  // any other type. The value itself is 1 shifted left by 10, which is 1024.
  ASSERT_NE(std::get_if<uint64_t>(&caps->v), nullptr);
  EXPECT_EQ(std::get<uint64_t>(caps->v), 1024u);
  // The back end sends only the interface and the property as arguments. The unit comes from the
  // object path of the call, so seeing "gitea.service" here also checks that the path was encoded
  // correctly.
  EXPECT_EQ(lastCall(mock, "Get")->args,
            (std::vector<std::string>{"gitea.service", "org.freedesktop.systemd1.Service",
                                      "AmbientCapabilities"}));

  auto props = mgr->ServiceProperties(ctx, "gitea.service");
  ASSERT_TRUE(props) << props.error().Message();
  struct Want {
    std::string name;
    std::string text;
  };
  // Arrays and structs both print in brackets with spaces between their elements. ExecStart is
  // therefore an array holding one struct: the path, the argument list, a flag and seven numbers.
  const std::vector<Want> want = {
      {"AmbientCapabilities", "1024"},
      {"CPUQuotaPerSecUSec", "-1"},
      {"Environment", "[USER=git HOME=/home/git]"},
      {"ExecStart", "[[/usr/local/bin/gitea [/usr/local/bin/gitea web] false 0 0 0 0 0 0 0]]"},
      {"NRestarts", "0"},
      {"OOMScoreAdjust", "-100"},
      {"RemainAfterExit", "false"},
      {"Restart", "always"},
      {"TimeoutStartUSec", "90000000"},
      {"Weight", "0.5"},
  };
  // Equal sizes, together with the lookups below, mean that no property was lost and none was
  // added.
  ASSERT_EQ(props->size(), want.size());
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    // Has to be an ASSERT, because at() throws for a missing name.
    ASSERT_TRUE(props->contains(w.name));
    EXPECT_EQ(service::Format(props->at(w.name)), w.text);
  }
  // Same text, different bus type: not the same value.
  EXPECT_EQ(props->at("NRestarts"), PropertyValue{uint32_t{0}});
  // Both print as "0", so comparing formatted text would miss this difference; equality takes the
  // type into account.
  EXPECT_NE(props->at("NRestarts"), PropertyValue{uint64_t{0}});
  // Reading twice gives equal maps.
  EXPECT_EQ(*props, *mgr->ServiceProperties(ctx, "gitea.service"));

  // The peer's message is kept, behind a prefix that names both the unit and the property.
  EXPECT_EQ(errText(mgr->ServiceProperty(ctx, "gitea.service", "Nope")),
            "systemd: reading gitea.service property Nope: Unknown property Nope.");
  EXPECT_EQ(errText(mgr->ServiceProperties(ctx, "nope.service")),
            "systemd: reading nope.service service properties: Unit nope.service not found.");
}

TEST(Format, PrintsNestedValuesLikeGo) {
  using service::PropertyArray;
  using service::PropertyStruct;
  // An array of two elements: a struct of mixed types and an empty array. The uint8_t has to print
  // as the number 7, not as a character, and the empty array as "[]".
  PropertyValue v{PropertyArray{
      PropertyValue{PropertyStruct{{PropertyValue{std::string("a")}, PropertyValue{true},
                                    PropertyValue{uint8_t{7}}, PropertyValue{int16_t{-2}}}}},
      PropertyValue{PropertyArray{}},
  }};
  EXPECT_EQ(service::Format(v), "[[a true 7 -2] []]");
}

TEST(Format, PrintsDoublesLikeGo) {
  struct Case {
    double in;
    std::string want;
  };
  // The cases sit on both sides of the switch to exponent form: 123456 stays plain while 1e6
  // becomes "1e+06", and 0.0001 stays plain while 0.00001 becomes "1e-05". An exponent has at
  // least two digits, and negative zero keeps its sign.
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1048576, "1.048576e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    // Text is compared, not numbers, so the NaN case works although NaN equals nothing. The wanted
    // text is streamed as the label for a failing case.
    EXPECT_EQ(service::Format(PropertyValue{c.in}), c.want) << c.want;
  }
}

TEST(EnableLinger, RunsLoginctlAndReportsItsOutput) {
  struct Case {
    std::string name;
    std::string user;
    // What the fake runner returns: the captured output and the exit status.
    base::RunResult out;
    // False for the empty user name: the fake would report success, so the error has to come from
    // the check made before anything runs.
    bool wantRun;
    std::string want;
  };
  // The first failure has output with blanks around it, which must be trimmed off. The second has
  // only " \n", which counts as no output, so its error ends with the exit status.
  const std::vector<Case> cases = {
      {"ok", "runner", {{}, base::Ok()}, true, ""},
      {"empty user", "", {{}, base::Ok()}, false, "systemd: EnableLinger: empty user name"},
      {"failure with output",
       "runner",
       {{.out = "  Could not enable linger: Access denied\n"}, base::Fail(base::Error("exit status 1"))},
       true,
       "systemd: loginctl enable-linger runner: exit status 1: Could not enable linger: Access "
       "denied"},
      {"failure without output",
       "runner",
       {{.out = " \n"}, base::Fail(base::Error("exit status 1"))},
       true,
       "systemd: loginctl enable-linger runner: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> runs;
    // Neither directory can be used, which shows that enabling linger does not depend on them.
    auto mgr = NewManager({.systemUnitDir = "/nonexistent",
                           .userUnitDir = "",
                           .runCommand = [&](const base::Context&, const std::string& name,
                                             const std::vector<std::string>& args) {
                             // Program and arguments are joined into one list, so a single
                             // comparison checks the whole command line.
                             std::vector<std::string> argv{name};
                             argv.insert(argv.end(), args.begin(), args.end());
                             runs.push_back(argv);
                             return c.out;
                           }});
    EXPECT_EQ(errText(mgr->EnableLinger(base::Context::Background(), c.user)), c.want);
    if (c.wantRun) {
      // Exactly one run, with the user name as an argument of its own.
      EXPECT_EQ(runs,
                (std::vector<std::vector<std::string>>{{"loginctl", "enable-linger", c.user}}));
    } else {
      EXPECT_TRUE(runs.empty());
    }
  }
}

TEST(DefaultUserUnitDir, FollowsTheXdgRules) {
  struct Case {
    std::string name;
    // A null pointer means that the variable is unset, while "" means set but empty; the two take
    // different paths through getenv but must lead to the same fallback.
    const char* xdg;
    const char* home;
    std::string want;
  };
  // The relative case gives "" although HOME is usable: a bad XDG_CONFIG_HOME is not replaced by
  // the fallback, whereas an empty one is.
  const std::vector<Case> cases = {
      {"xdg", "/cfg", "/home/u", "/cfg/systemd/user"},
      {"xdg with trailing slash", "/cfg/", nullptr, "/cfg/systemd/user"},
      {"relative xdg", "cfg", "/home/u", ""},
      {"empty xdg falls back to home", "", "/home/u", "/home/u/.config/systemd/user"},
      {"home", nullptr, "/home/u", "/home/u/.config/systemd/user"},
      {"neither", nullptr, nullptr, ""},
  };
  // Returns a copy, because the pointer from getenv may not stay valid once setenv changes the
  // variable. nullopt records that it was not set at all.
  auto saved = [](const char* k) -> std::optional<std::string> {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto restore = [](const char* k, const std::optional<std::string>& v) {
    // A variable that was unset before is unset again, not left behind as an empty string.
    v ? ::setenv(k, v->c_str(), 1) : ::unsetenv(k);
  };
  auto xdg = saved("XDG_CONFIG_HOME");
  auto home = saved("HOME");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    // An EXPECT, so that a failing case does not leave the test early and skip the restoring of
    // the environment below.
    EXPECT_EQ(DefaultUserUnitDir(), c.want);
  }
  restore("XDG_CONFIG_HOME", xdg);
  restore("HOME", home);
}

}  // namespace
}  // namespace hovrel::systemd
