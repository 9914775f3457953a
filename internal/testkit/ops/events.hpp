#pragma once
// The one way the tests write an operation's events as text, so that a whole
// run compares as a list and reads like the command line's output:
//
//   "==> stage"                StageStarted
//   "<== stage"                StageDone (its duration: TimedStages)
//   "    message"              LogLine at Info
//   "    (warn) message"       LogLine at another level: debug, warn, error
//   "warn message"             Warning
//   "progress stage 3/10"      Progress
//   "done summary"             Done
//   "failed message"           Failed, the error's own message

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/core/event.hpp"

namespace hovrel::testkit {

inline std::string EventLine(const core::Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, core::StageStarted>) return "==> " + v.Name;
        if constexpr (std::is_same_v<T, core::StageDone>) return "<== " + v.Name;
        if constexpr (std::is_same_v<T, core::Progress>) {
          return fmt::format("progress {} {}/{}", v.Stage, v.Current, v.Total);
        }
        if constexpr (std::is_same_v<T, core::LogLine>) {
          switch (v.Lvl) {
            case core::Level::Info: return "    " + v.Msg;
            case core::Level::Debug: return "    (debug) " + v.Msg;
            case core::Level::Warn: return "    (warn) " + v.Msg;
            case core::Level::Error: return "    (error) " + v.Msg;
          }
          return fmt::format("    (level {}) {}", static_cast<int>(v.Lvl), v.Msg);
        }
        if constexpr (std::is_same_v<T, core::Warning>) return "warn " + v.Msg;
        if constexpr (std::is_same_v<T, core::Done>) return "done " + v.Summary;
        if constexpr (std::is_same_v<T, core::Failed>) return "failed " + v.Err.Message();
      },
      e);
}

// Each event as one line. Progress is left out: how many a download sends
// depends on how the transfer is chunked.
inline std::vector<std::string> EventLines(const std::vector<core::Event>& events) {
  std::vector<std::string> out;
  for (const core::Event& e : events) {
    if (!std::holds_alternative<core::Progress>(e)) out.push_back(EventLine(e));
  }
  return out;
}

// Every text the events carry, progress and the causes of a failure's error
// included, one per line: for "this appears nowhere".
inline std::string EventText(const std::vector<core::Event>& events) {
  std::string all;
  for (const core::Event& e : events) {
    all += EventLine(e) + "\n";
    if (auto* f = std::get_if<core::Failed>(&e)) {
      for (const base::Error* c = f->Err.Cause(); c; c = c->Cause()) all += c->Message() + "\n";
    }
  }
  return all;
}

// The stages whose StageDone carries a duration, for the operations whose
// stages report none.
inline std::vector<std::string> TimedStages(const std::vector<core::Event>& events) {
  std::vector<std::string> out;
  for (const core::Event& e : events) {
    if (auto* d = std::get_if<core::StageDone>(&e); d && d->Duration.count() != 0) out.push_back(d->Name);
  }
  return out;
}

}  // namespace hovrel::testkit
