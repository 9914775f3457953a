#pragma once
// The option records of the Gitea lifecycle operations.

#include <optional>
#include <string>

#include "internal/core/paths.hpp"

namespace hovrel::core {

// How Gitea meets its users: a profile ("behind-proxy", "https-acme",
// "https-manual" or empty) and what the HTTPS profiles need.
struct ServingOpts {
  std::string Profile;
  std::string Domain;
  std::string ACMEEmail;
  bool AcceptTOS = false;
  int HTTPSPort = 0;  // https-manual only; 0 means 443
  std::string CertFile;
  std::string KeyFile;
};

struct InstallOpts {
  std::string Version;                // empty: the latest release
  std::optional<core::Paths> Paths;   // empty: the Core's own
  bool RewriteUnit = false;           // replace a gitea.service this system did not write
  ServingOpts Serving;
};

// The switch of a live Gitea from plain HTTP to an HTTPS profile.
struct EnableHTTPSOpts {
  ServingOpts Serving;
  bool GrantCaps = false;  // consent to the capability drop-in next to a foreign unit
};

// Taking over a Gitea this system did not install.
struct AdoptOpts {
  bool Apply = false;         // carry out the plan; false only prints it
  std::string EmitTemplate;   // write a secrets-free app.ini template here; empty: none
  bool NormalizeUnit = false; // also bring a hand-written gitea.service to the managed form
};

}  // namespace hovrel::core
