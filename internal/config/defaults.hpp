#pragma once
// The app.ini a fresh Gitea install starts from, built from a small record
// that carries how Gitea serves traffic.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::config {

// How Gitea serves traffic; the empty profile is plain HTTP.
using ServingProfile = std::string;
// Gitea on HTTPS port 443 with certificates from its built-in ACME client.
inline constexpr std::string_view kServeHTTPSACME = "https-acme";
// Gitea on HTTPS with the operator's certificate and key files.
inline constexpr std::string_view kServeHTTPSManual = "https-manual";
// Plain HTTP behind a reverse proxy.
inline constexpr std::string_view kServeBehindProxy = "behind-proxy";

bool IsHTTPSProfile(std::string_view profile);

struct Defaults {
  std::string AppName;
  std::string RunUser;
  std::string Domain;
  int HTTPPort = 0;
  std::string WorkPath;
  std::string LogPath;
  ServingProfile Serving;
  std::string ACMEEmail;
  std::string CertFile;
  std::string KeyFile;
  // [security] SECRET_KEY; empty: none, and Gitea runs with its built-in
  // key. Set where a database already holds values under another.
  std::string SecretKey;
};

// Gitea on localhost:3000 as user git under /var/lib/gitea, plain HTTP.
Defaults Default();

// Checks the record field by field and stops at the first problem.
base::Status Validate(const Defaults& d);

// "https://example.org/", "http://localhost:3000/": the port only when it is
// not the scheme's own. The domain goes in unchanged.
std::string RootURL(bool https, std::string_view domain, int port);

// The default app.ini bytes; nothing is written.
base::Result<std::string> RenderDefault(const Defaults& d);

// Creates target with the default content (not fsynced) only when nothing at
// all stands there; returns whether it did. The file gets mode 0640 and, when
// given, owner and group, all on its descriptor before it takes its name: the
// directory belongs to Gitea's account, and a change of owner by name after
// the rename could be sent elsewhere by a link. A missing directory is
// created, root's and 0755.
base::Result<bool> EnsureDefault(const std::filesystem::path& target, const Defaults& d,
                                 std::optional<uid_t> owner = std::nullopt,
                                 std::optional<gid_t> group = std::nullopt);

}  // namespace hovrel::config
