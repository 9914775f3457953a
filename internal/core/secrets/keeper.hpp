#pragma once
// The keys an operation keeps before it may change the SECRET_KEY Gitea runs
// with (state::Store's keeper): a key Gitea's rows are under must never
// live only in app.ini, a key file or secrets.ini, which Gitea's account can
// write, or in a single-slot .bak the next run overwrites.

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/document.hpp"

namespace hovrel::core {

class Core;

// Keeps, synced, the key the Core's app.ini runs Gitea with (Gitea's
// fallback when it names none), the SECRET_KEY of the secrets file, and
// each of more; a key that cannot be read is passed over (the step that
// needs it names why), an empty one skipped. Without a state store there is
// nowhere to keep them and nothing is done. Fails, before anything else is
// written, as "core: keeping the SECRET_KEY: %w".
base::Status keepKeysInPlay(const Core& c, const std::vector<std::string>& more = {});

// The key doc would run Gitea with, its key file read from the host; empty
// when it cannot say.
std::string secretKeyOf(const config::Document& doc);

}  // namespace hovrel::core
