#pragma once
// The durable record of a SECRET_KEY re-encryption under way, kept in the
// state directory from before the run changes its first file until every
// row is under the key app.ini names. It holds both keys: after a crash, a
// power cut or an undo that could not finish, it is where the old key
// survives once the single-slot .bak files are overwritten, and what the
// doctor's fix finishes or undoes the run from. While it exists, the
// operations that could change which key Gitea reads, or which key the rows
// are under, refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::core {

class Core;

// Where the run's rows are, as far as the run knows: a commit whose outcome
// is unknown, or one under way, leaves them under either key.
enum class RowsUnder { OldKey, NewKey, Either };

struct ReencryptRecord {
  std::string Started;  // UTC yyyymmddThhmmssZ
  std::string Stage;    // the rotation's stage reached
  RowsUnder Rows = RowsUnder::OldKey;
  std::string OldKey;
  std::string NewKey;
  std::string KeyCopy;  // the new key's copy in the state directory, once written
  // The process that wrote the record, which holds the host lock for as
  // long as its run goes on; 0 in a record that does not say (written by an
  // earlier hovrel).
  int64_t Pid = 0;
};

std::string EncodeReencryptRecord(const ReencryptRecord& r);
base::Result<ReencryptRecord> ParseReencryptRecord(std::string_view text);

// The record in the Core's state directory; nullopt when there is none.
base::Result<std::optional<ReencryptRecord>> readReencryptRecord(const Core& c);
// Replaces it, synced, root's alone, naming this process as its writer.
base::Status writeReencryptRecord(const Core& c, const ReencryptRecord& r);
base::Status removeReencryptRecord(const Core& c);
std::string reencryptRecordPath(const Core& c);

// The one check of every operation that may change app.ini, the secrets
// file, the SECRET_KEY_URI file or the key Gitea's rows are under: it
// refuses, naming the record and the command that resolves it, while a
// re-encryption's record exists. An operation makes it once it holds the
// lock (OpSpec.writesGiteaConfig), so that no run can start its record
// between the check and the change.
base::Status refuseWhileReencrypting(const Core& c);

}  // namespace hovrel::core
