#pragma once
// The option records of the secrets operations and the dashboard's summary
// of the secrets file.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hovrel::core {

struct SecretsGenerateOpts {
  bool Force = false;  // replace an existing secrets file
};

struct SecretsInspection {
  std::string Path;                // the Core's secrets path
  bool Present = false;            // read and parsed
  int Managed = 0;                 // secrets that are neither empty nor placeholders
  int Total = 4;
  std::vector<std::string> Notes;  // why an existing file could not be read
};

struct SecretsRotateOpts {
  std::string Key;                          // SECRET_KEY, INTERNAL_TOKEN, JWT_SECRET or LFS_JWT_SECRET
  std::string TemplatePath;                 // required
  std::map<std::string, std::string> Vars;  // the operator's own; never a secret's name
  bool OrphanAck = false;                   // SECRET_KEY: accept orphaned encrypted rows
  bool Reencrypt = false;                   // SECRET_KEY: move the rows to the new key
  bool DryRun = false;                      // SECRET_KEY: report what Reencrypt would change
  bool ReencryptUnverifiedAck = false;      // SECRET_KEY: re-encrypt outside the verified Gitea range
  // The template as the rotation's preflight read and checked it; every
  // later step renders these bytes, never the file again.
  std::optional<std::string> TemplateText;
};

}  // namespace hovrel::core
