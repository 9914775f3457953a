#pragma once
// Finishing a SECRET_KEY re-encryption that did not end: a crash, a power
// cut or an undo that could not put everything back leaves its record in
// the state directory. The doctor's fix calls this.

#include <string>

#include "internal/base/error.hpp"
#include "internal/core/operation.hpp"

namespace hovrel::core {

// Under the host-wide lock, which op must hold: Gitea stopped, every value that the run could have left under the other
// of its two keys moved under the key app.ini names (forward when the new
// app.ini was in place, back when the old one is), the secrets file made to
// hold that key, Gitea started, and then the key's copy and the record
// removed. Returns what was done; on an error the record stays, for another
// try.
base::Result<std::string> finishReencryption(Op& op);

}  // namespace hovrel::core
