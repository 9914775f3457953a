#pragma once
// The one way an operation is written. Start() hands back the event queue at
// once and runs the body on a worker thread; the body sends stages and
// narration through Op and returns either the Done summary or the error that
// becomes Failed. The runner guarantees the protocol every front end relies
// on: the lock first where asked, undo before Failed, exactly one final event,
// the lock released before the queue closes.
//
//   return Start(core, ctx, {.capacity = 16, .lock = LockRule::First},
//                [opts](Op& op) -> base::Result<std::string> {
//     if (auto s = op.Stage("preflight", [&] { return preflight(op); }); !s) return s.error();
//     ...
//     return "Gitea installed";
//   });

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/event.hpp"

namespace hovrel::state { class Store; class Lock; }

namespace hovrel::core {

class Core;

// Where a stage stands when a StageHook hears of it.
enum class StagePoint {
  Start,  // right after StageStarted, before the stage's work
  End,    // the work succeeded; StageDone not yet sent
};

// For the stage tests only: told at both ends of every stage of every
// operation the Core that holds it runs, so a test can fail or cancel any
// one of them. A production Core holds none.
class StageHook {
 public:
  virtual ~StageHook() = default;
  // An error makes the stage return it in place of running (Start) or of
  // its own result (End); fallible is false for a stage that cannot fail,
  // whose answer is ignored.
  virtual std::optional<base::Error> At(std::string_view stage, StagePoint point, bool fallible) = 0;
};

enum class LockRule {
  None,   // writes nothing (or takes the lock itself after a read-only check, with Op::AcquireLock)
  First,  // takes the host-wide lock before sending anything
};

// Queue capacities: most operations buffer 16 events; the small ones (secrets
// generate and check, schema sync, runner config generation) 8; the doctor
// with fixes 32.
inline constexpr std::size_t kQueueCapacity = 16;
inline constexpr std::size_t kSmallQueueCapacity = 8;
inline constexpr std::size_t kDoctorFixQueueCapacity = 32;

struct OpSpec {
  std::size_t capacity = kQueueCapacity;
  LockRule lock = LockRule::First;
  // The operation may change app.ini, the secrets file, the SECRET_KEY_URI
  // file or the key Gitea's rows are under: once it holds the lock, it
  // refuses while a re-encryption's record says one did not finish
  // (reencryptrecord.hpp), and keeps the keys in play (secrets/keeper.hpp).
  bool writesGiteaConfig = false;
};

// How long undo steps may take once a forward step failed. They run under a
// fresh context: after a cancel, undo under the cancelled token would fail at
// once and leave the host half-changed.
inline constexpr std::chrono::minutes kUndoTimeout{2};

// What an undo step sees: its own context and a way to narrate.
class Rollback {
 public:
  const base::Context& Ctx() const { return ctx_; }
  void Warn(std::string msg);
  // Reports a failed undo step as "rollback: <what>: <error>"; success says nothing.
  void Step(std::string_view what, const base::Status& result);
  // Ends the operation with err instead of the body's error: for an undo
  // that could not put back what that error would tell the operator was
  // put back.
  void Fail(base::Error err);
  // See Op::LeftAlone.
  void LeftAlone(std::string path);

 private:
  friend class Op;
  Rollback(class Op& op, base::Context ctx) : op_(op), ctx_(std::move(ctx)) {}
  class Op& op_;
  base::Context ctx_;
};

// A stage result that can carry an error: Status, Result<T>.
template <class R>
concept FallibleResult = requires(const R& r) {
  { r.has_value() } -> std::same_as<bool>;
  { r.error() } -> std::convertible_to<const base::Error&>;
};

class Op {
 public:
  const base::Context& Ctx() const { return ctx_; }
  const std::shared_ptr<const Core>& core() const { return core_; }

  // Blocking send; safe from several threads (a download's copy thread sends Progress).
  void Send(Event e);
  void Log(std::string msg, Level lvl = Level::Info);
  void Warn(std::string msg);
  void SendProgress(std::string stage, int64_t current, int64_t total);

  // Frames fn as a stage: StageStarted, then StageDone with the elapsed time
  // when fn succeeds; a failing stage gets no StageDone. fn returns Status or
  // Result<T>, or a plain value for a stage that cannot fail.
  template <class F>
  auto Stage(std::string_view name, F&& fn) -> std::invoke_result_t<F> {
    return framed(name, std::forward<F>(fn), true);
  }
  // The same with a zero Duration in StageDone, for the stages whose Duration
  // the protocol fixes at zero.
  template <class F>
  auto UntimedStage(std::string_view name, F&& fn) -> std::invoke_result_t<F> {
    return framed(name, std::forward<F>(fn), false);
  }
  // The same without StageDone, for the stages the protocol leaves open
  // (the doctor's fixes); a stage test still hears of both ends.
  template <class F>
  auto UnclosedStage(std::string_view name, F&& fn) -> std::invoke_result_t<F> {
    return framed(name, std::forward<F>(fn), false, false);
  }

  // Takes the host-wide lock for the rest of the body (for operations that
  // check something lock-free and read-only first). Errors come back wrapped
  // as "core: acquiring lock: %w". An operation that writes Gitea's
  // configuration then refuses while a re-encryption is unfinished.
  base::Status AcquireLock();
  // For an undo step: path no longer holds what this run wrote there (Gitea,
  // or someone by hand, wrote it since), so the step left it as it was;
  // putting the run's backup over it would throw that write away. Warns,
  // and the final error names every such path.
  void LeftAlone(std::string path);

  // Whether this operation holds the host lock now.
  bool HoldsLock() const { return lock_ != nullptr; }

  // Runs another operation's body as a step of this one: on this queue,
  // under this operation's lock, with no final event of its own. Its undo
  // is its own, as if it had run alone: registered undo steps run at once,
  // newest first, when it fails (and its error, or its undo's, comes back),
  // and are dropped when it succeeds.
  base::Result<std::string> Nested(const std::function<base::Result<std::string>(Op&)>& body);

  // Undo, registered where a step succeeds; run newest first when the body
  // fails, after the heading warning (when one is set).
  void SetRollbackHeading(std::string heading) { rollbackHeading_ = std::move(heading); }
  void OnRollback(std::function<void(Rollback&)> undo) { undo_.push_back(std::move(undo)); }
  // Drops every registered undo (the operation got past the point of no return).
  void CommitUndo() { undo_.clear(); }

  ~Op();

 private:
  friend struct OpRunner;
  friend class Rollback;
  Op(std::shared_ptr<const Core> core, base::Context ctx, base::Sender<Event> out, bool writesGiteaConfig);
  void runRollback();
  // The body's error, or the undo's in its place, naming what the undo left alone.
  base::Error failure(base::Error bodyError);

  template <class F>
  auto framed(std::string_view name, F&& fn, bool timed, bool close = true) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "a stage returns Status, Result<T> or a value");
    constexpr bool fallible = FallibleResult<R>;
    Send(StageStarted{std::string(name)});
    // The hook is null outside the stage tests: one test of a member per stage end.
    if (hook_ != nullptr) [[unlikely]] {
      if (auto e = hook_->At(name, StagePoint::Start, fallible)) {
        if constexpr (fallible) return R(base::Fail(std::move(*e)));
      }
    }
    auto start = std::chrono::steady_clock::now();
    R r = std::forward<F>(fn)();
    if constexpr (fallible) {
      if (!r) return r;
    }
    if (hook_ != nullptr) [[unlikely]] {
      if (auto e = hook_->At(name, StagePoint::End, fallible)) {
        if constexpr (fallible) return R(base::Fail(std::move(*e)));
      }
    }
    if (!close) return r;
    auto took = timed ? std::chrono::steady_clock::now() - start : std::chrono::steady_clock::duration::zero();
    Send(StageDone{std::string(name), took});
    return r;
  }

  std::shared_ptr<const Core> core_;
  StageHook* hook_;
  base::Context ctx_;
  base::Sender<Event> out_;
  std::unique_ptr<state::Lock> lock_;
  bool writesGiteaConfig_;
  std::string rollbackHeading_;
  std::vector<std::function<void(Rollback&)>> undo_;
  std::optional<base::Error> undoFailure_;
  std::vector<std::string> leftAlone_;
  bool finished_ = false;
};

using OpBody = std::function<base::Result<std::string>(Op&)>;

// Starts body on its own worker and returns its queue without waiting.
EventQueue Start(const std::shared_ptr<const Core>& core, const base::Context& ctx, OpSpec spec,
                 OpBody body);

// Reads a queue to its end; for tests and for operations that relay a nested one.
std::vector<Event> Drain(EventQueue& q);
// The same for an operation that may not have started: its error becomes the only event.
std::vector<Event> Drain(base::Result<EventQueue>& q);

}  // namespace hovrel::core
