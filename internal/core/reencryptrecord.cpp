/*
 * Turns a re-encryption's record into JSON text and back, and reads, writes, removes and tests for
 * it through the Core's store. A write goes through a copy that carries this process's pid; a read
 * parses strictly, so a damaged record is an error and only a missing one, or a Core without a
 * store, gives nullopt. The refusal check does not parse at all: the record's presence is enough
 * to refuse.
 */
#include "internal/core/reencryptrecord.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/core/core.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

using json = nlohmann::ordered_json;

constexpr int kRecordFormat = 1;

// These words are the stored form. The parser compares against this same function, so both
// directions stay in step; changing a word makes records already on disk unreadable.
std::string_view rowsText(RowsUnder r) {
  switch (r) {
    case RowsUnder::OldKey:
      return "old key";
    case RowsUnder::NewKey:
      return "new key";
    case RowsUnder::Either:
      return "either key";
  }
  return "either key";
}

}  // namespace

std::string EncodeReencryptRecord(const ReencryptRecord& r) {
  json j = {{"format", kRecordFormat}, {"started", r.Started},  {"stage", r.Stage},
            {"rows_under", rowsText(r.Rows)}, {"old_key", r.OldKey}, {"new_key", r.NewKey},
            {"new_key_copy", r.KeyCopy}};
  // Pid 0 is left out rather than written, because the parser refuses a "pid" of 0 and reads a
  // missing one as 0.
  if (r.Pid > 0) j["pid"] = r.Pid;
  return j.dump(2) + "\n";
}

base::Result<ReencryptRecord> ParseReencryptRecord(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an error.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Failf("not a JSON object");
  auto text_of = [&](const char* key) -> base::Result<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return base::Failf("{} missing or not a string", key);
    return it->get<std::string>();
  };
  if (auto f = j.find("format"); f == j.end() || !f->is_number_integer() || f->get<int>() != kRecordFormat) {
    return base::Failf("format is not {}", kRecordFormat);
  }
  ReencryptRecord r;
  for (auto [key, out] : {std::pair{"started", &r.Started}, std::pair{"stage", &r.Stage},
                          std::pair{"old_key", &r.OldKey}, std::pair{"new_key", &r.NewKey},
                          std::pair{"new_key_copy", &r.KeyCopy}}) {
    auto v = text_of(key);
    if (!v) return v.error();
    *out = std::move(*v);
  }
  auto rows = text_of("rows_under");
  if (!rows) return rows.error();
  if (*rows == rowsText(RowsUnder::OldKey)) {
    r.Rows = RowsUnder::OldKey;
  } else if (*rows == rowsText(RowsUnder::NewKey)) {
    r.Rows = RowsUnder::NewKey;
  } else if (*rows == rowsText(RowsUnder::Either)) {
    r.Rows = RowsUnder::Either;
  } else {
    return base::Failf("rows_under {} is none of \"old key\", \"new key\", \"either key\"", *rows);
  }
  // The keys are what a run is finished or undone from, so neither may be empty; the other strings
  // may be.
  if (r.OldKey.empty() || r.NewKey.empty()) return base::Failf("a key is empty");
  if (auto p = j.find("pid"); p != j.end()) {
    if (!p->is_number_integer() || p->get<int64_t>() <= 0) return base::Failf("pid is not a process id");
    r.Pid = p->get<int64_t>();
  }
  return r;
}

std::string reencryptRecordPath(const Core& c) { return c.store()->ReencryptRecordPath().string(); }

base::Result<std::optional<ReencryptRecord>> readReencryptRecord(const Core& c) {
  if (!c.store()) return std::nullopt;
  auto text = c.store()->ReencryptRecord();
  if (!text) {
    // Only "not found" means no record. Another read error is passed on, so an unreadable record
    // is not taken for none.
    if (text.error().IsNotFound()) return std::nullopt;
    return text.error();
  }
  auto r = ParseReencryptRecord(*text);
  if (!r) return base::Failf("state: reading {}: {}", reencryptRecordPath(c), r.error());
  return std::optional(std::move(*r));
}

// Needs a Core with a store. The caller's record stays unchanged, and a Pid it set is replaced by
// ours in the copy.
base::Status writeReencryptRecord(const Core& c, const ReencryptRecord& r) {
  ReencryptRecord mine = r;
  mine.Pid = ::getpid();
  return c.store()->WriteReencryptRecord(EncodeReencryptRecord(mine));
}

base::Status removeReencryptRecord(const Core& c) { return c.store()->RemoveReencryptRecord(); }

base::Status refuseWhileReencrypting(const Core& c) {
  if (!c.store()) return base::Ok();
  // Whether it exists decides; a record that cannot be read or parsed still
  // says a run did not finish.
  auto text = c.store()->ReencryptRecord();
  if (!text && text.error().IsNotFound()) return base::Ok();
  return base::Failf(
      "core: a SECRET_KEY re-encryption did not finish (its record is {}) — run `hovrel doctor --fix --yes` to "
      "finish or undo it, then re-run",
      reencryptRecordPath(c));
}

}  // namespace hovrel::core
