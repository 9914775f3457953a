#include "internal/core/operation.hpp"

#include <thread>

#include <fmt/ranges.h>

#include "internal/core/core.hpp"
#include "internal/core/reencryptrecord.hpp"
#include "internal/core/secrets/keeper.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {

void Rollback::Warn(std::string msg) { op_.Warn(std::move(msg)); }

void Rollback::Step(std::string_view what, const base::Status& result) {
  if (!result) op_.Warn(fmt::format("rollback: {}: {}", what, result.error()));
}

void Rollback::Fail(base::Error err) { op_.undoFailure_ = std::move(err); }

void Rollback::LeftAlone(std::string path) { op_.LeftAlone(std::move(path)); }

void Op::LeftAlone(std::string path) {
  Warn(fmt::format("rollback: left {} as it is: it no longer holds what this run wrote", path));
  leftAlone_.push_back(std::move(path));
}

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
  if (core_->store() == nullptr) return base::Failf("core: acquiring lock: no state store configured");
  auto l = core_->store()->Lock();
  if (!l) return base::Failf("core: acquiring lock: {}", l.error());
  lock_ = std::make_unique<state::Lock>(std::move(*l));
  // Checked under the lock: a run that starts its record holds the lock
  // until it ends, so none can start between this check and the change.
  if (!writesGiteaConfig_) return base::Ok();
  if (auto s = refuseWhileReencrypting(*core_); !s) return s;
  // Before the operation's first write: whatever it then does to app.ini,
  // the key file or secrets.ini, the keys in play now are kept.
  return keepKeysInPlay(*core_);
}

base::Result<std::string> Op::Nested(const std::function<base::Result<std::string>(Op&)>& body) {
  // The caller's undo and heading stay aside while the nested body runs,
  // so that its failure undoes its own steps only, before the caller's.
  std::vector<std::function<void(Rollback&)>> outer = std::exchange(undo_, {});
  std::string outerHeading = std::exchange(rollbackHeading_, {});
  std::optional<base::Error> outerFailure = std::exchange(undoFailure_, std::nullopt);
  auto r = body(*this);
  if (!r) {
    runRollback();
    r = base::Fail(failure(std::move(r.error())));
  }
  undo_ = std::move(outer);
  rollbackHeading_ = std::move(outerHeading);
  undoFailure_ = std::move(outerFailure);
  return r;
}

base::Error Op::failure(base::Error bodyError) {
  base::Error err = undoFailure_ ? std::move(*undoFailure_) : std::move(bodyError);
  undoFailure_.reset();
  if (leftAlone_.empty()) return err;
  std::vector<std::string> left = std::exchange(leftAlone_, {});
  return base::Errorf("{} (the undo left {} as found: changed since this run wrote it)", err, fmt::join(left, ", "));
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
        op.Send(Failed{op.failure(std::move(r.error()))});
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
