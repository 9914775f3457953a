#pragma once
// Helpers of the configuration commands: key references, --var lists and
// the read-only `config get` listing against the schema catalog.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/cli/output.hpp"
#include "internal/config/document.hpp"
#include "internal/config/schema/catalog.hpp"

namespace hovrel::cli {

// "server.DOMAIN" → {"server", "DOMAIN"}; split at the first "."; without a
// "." the whole text is a key of the headerless section.
std::pair<std::string, std::string> splitKeyRef(const std::string& ref);

// One entry per --var, "KEY=VALUE" split at the first "=".
base::Result<std::map<std::string, std::string>> parseVars(const std::vector<std::string>& vars);

// app.ini at path as a document.
base::Result<config::Document> parseAppIni(const std::string& path);

// `config get section.KEY`: the bare value, or the labelled form with defaults.
base::Status printSingleKey(Output& out, const config::Document& doc, const schema::Catalog& schema,
                            const std::string& section, const std::string& key, bool showDefaults);
// `config get`: the keys off their default (every schema key with
// showDefaults), then every key the schema does not know.
base::Status printAllKeys(Output& out, const config::Document& doc, const schema::Catalog& schema,
                          bool showDefaults);

}  // namespace hovrel::cli
