#include "internal/core/operation.hpp"

#include <thread>

#include "internal/core/core.hpp"
#include "internal/core/reencryptrecord.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {

void Rollback::Warn(std::string msg) { op_.Warn(std::move(msg)); }

void Rollback::Step(std::string_view what, const base::Status& result) {
  if (!result) op_.Warn(fmt::format("rollback: {}: {}", what, result.error()));
}

void Rollback::Fail(base::Error err) { op_.undoFailure_ = std::move(err); }

Op::Op(std::shared_ptr<const Core> core, base::Context ctx, base::Sender<Event> out, bool writesGiteaConfig)
    : core_(std::move(core)),
      hook_(core_->stageHook()),
      ctx_(std::move(ctx)),
      out_(std::move(out)),
      writesGiteaConfig_(writesGiteaConfig) {}

Op::~Op() = default;

void Op::Send(Event e) {
  // The final event is the runner's to send and nothing may follow it.
  if (finished_) return;
  if (IsTerminal(e)) finished_ = true;
  // A false return means the reader is gone; the worker carries on to its end
  // so that its undo still runs and its lock is still released.
  out_.Send(std::move(e));
}

void Op::Log(std::string msg, Level lvl) { Send(LogLine{lvl, std::move(msg)}); }

void Op::Warn(std::string msg) { Send(Warning{std::move(msg)}); }

void Op::SendProgress(std::string stage, int64_t current, int64_t total) {
  Send(Progress{std::move(stage), current, total});
}

base::Status Op::AcquireLock() {
  if (lock_) return base::Ok();
  auto l = core_->store()->Lock();
  if (!l) return base::Failf("core: acquiring lock: {}", l.error());
  lock_ = std::make_unique<state::Lock>(std::move(*l));
  // Checked under the lock: a run that starts its record holds the lock
  // until it ends, so none can start between this check and the change.
  if (writesGiteaConfig_) return refuseWhileReencrypting(*core_);
  return base::Ok();
}

void Op::runRollback() {
  if (undo_.empty()) return;
  if (!rollbackHeading_.empty()) Warn(rollbackHeading_);
  auto [undoCtx, cancel] = base::WithTimeout(base::Context::Background(), kUndoTimeout);
  Rollback rb(*this, undoCtx);
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)(rb);
  undo_.clear();
  cancel();
}

struct OpRunner {
  static void run(Op& op, const OpSpec& spec, const OpBody& body) {
    if (spec.lock == LockRule::First) {
      if (auto s = op.AcquireLock(); !s) {
        op.Send(Failed{s.error()});
        return;
      }
    }
    auto r = body(op);
    if (!op.finished_) {
      if (r) {
        op.Send(Done{std::move(*r)});
      } else {
        op.runRollback();
        op.Send(Failed{op.undoFailure_ ? std::move(*op.undoFailure_) : std::move(r.error())});
      }
    }
  }

  static void work(std::shared_ptr<const Core> core, base::Context ctx, OpSpec spec,
                   OpBody body, base::Sender<Event> tx) {
    Op op(std::move(core), std::move(ctx), std::move(tx), spec.writesGiteaConfig);
    run(op, spec, body);
    finish(op);
  }

  static void finish(Op& op) {
    // The lock goes before the queue closes, so a reader that sees the close
    // finds the lock free. An unlock failure has no event left to go to; the
    // descriptor is closed regardless, which releases the flock.
    if (op.lock_) (void)op.lock_->Unlock();
    op.lock_.reset();
    op.out_.Close();
  }
};

EventQueue Start(const std::shared_ptr<const Core>& core, const base::Context& ctx, OpSpec spec,
                 OpBody body) {
  auto [tx, rx] = base::MakeQueue<Event>(spec.capacity);
  std::thread(OpRunner::work, core, ctx, spec, std::move(body), std::move(tx)).detach();
  return std::move(rx);
}

std::vector<Event> Drain(EventQueue& q) {
  std::vector<Event> out;
  while (auto e = q.Recv()) out.push_back(std::move(*e));
  return out;
}

std::vector<Event> Drain(base::Result<EventQueue>& q) {
  if (!q) return {Failed{q.error()}};
  return Drain(*q);
}

}  // namespace hovrel::core
