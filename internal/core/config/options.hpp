#pragma once
// The option records of the configuration operations.

#include <map>
#include <optional>
#include <string>

namespace hovrel::core {

struct ApplyConfigOpts {
  std::string TemplatePath;                 // required
  std::map<std::string, std::string> Vars;  // the template's ${VAR} values
  bool DryRun = false;                      // stop after the diff
  bool AllowSecretsRewrite = false;         // only the secret rotation sets it
  // The template as a caller already read and checked it; TemplatePath then
  // only names it. A second read could find another file there.
  std::optional<std::string> TemplateText;
  // app.ini as it stood when the operator was shown this apply's diff (an
  // empty text for no file): the apply refuses, naming app.ini, when it no
  // longer holds it, rather than write a change nobody reviewed.
  std::optional<std::string> PreviewedAppINI;
};

struct SetConfigKeyOpts {
  std::string Section;  // empty: the headerless top section
  std::string Key;      // required
  std::string Value;    // written as given; may be empty
  bool DryRun = false;
};

struct ToggleConfigKeyOpts {
  std::string Section;
  std::string Key;
  bool DryRun = false;
};

struct SyncSchemaOpts {
  std::string Version;  // as the operator wrote it: "1.26.1" or "v1.26.1"
  bool Refresh = false;
};

}  // namespace hovrel::core
