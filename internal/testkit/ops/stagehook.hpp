#pragma once
// A stage hook for tests that change the host, or start another operation,
// while one stage of an operation runs: fn runs once, at the first time the
// named stage reaches point.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/operation.hpp"

namespace hovrel::testkit {

class OnceAtStage final : public core::StageHook {
 public:
  OnceAtStage(std::string stage, std::function<void()> fn, core::StagePoint point = core::StagePoint::Start)
      : stage_(std::move(stage)), fn_(std::move(fn)), point_(point) {}
  std::optional<base::Error> At(std::string_view stage, core::StagePoint point, bool) override {
    if (!fired_ && point == point_ && stage == stage_) {
      fired_ = true;
      fn_();
    }
    return std::nullopt;
  }

 private:
  std::string stage_;
  std::function<void()> fn_;
  core::StagePoint point_;
  bool fired_ = false;
};

}  // namespace hovrel::testkit
