#pragma once
// The doctor's probe, shared by the plain doctor and its fix mode: one pass
// of the sixteen checks on the running operation's queue. The verdict lines
// are what the fix mode keys on, so their texts are an interface.

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/core/doctor/options.hpp"
#include "internal/core/operation.hpp"

namespace hovrel::core {

// "https://dl.gitea.com/": Gitea's release download host, the one the install
// downloads from, so the answer says whether an install can reach it.
std::string defaultReachabilityURL();

// The title of the check that finds an unfinished SECRET_KEY re-encryption;
// its FAIL line is what the fix mode keys on.
inline constexpr std::string_view kReencryptionCheckTitle = "no unfinished SECRET_KEY re-encryption";
// The title of the check that finds the files of an SQLite put-back that
// stopped between its renames.
inline constexpr std::string_view kPutBackCheckTitle = "no SQLite database left half put back";
// The title of the check that reads every encrypted value under every key
// this host holds; its FAIL line names the fix when there is one.
inline constexpr std::string_view kEncryptedValuesCheckTitle =
    "every encrypted value opens under the SECRET_KEY app.ini names";

// One pass: every stage and verdict line through op, never a StageDone. The
// tally comes back as the Done summary when nothing failed, otherwise as the
// error of Failed ("... — N blocker(s) found, see above"). lockIsOurs says
// that the host lock is held by the operation this pass serves (the fix
// mode's first pass runs on a queue of its own): a lock held by anyone else
// means the re-encryption a record tells of may still be running.
base::Result<std::string> runDoctor(Op& op, const DoctorOpts& opts, bool lockIsOurs = false);

}  // namespace hovrel::core
