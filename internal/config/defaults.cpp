/*
 * Produces a first app.ini from a small set of values and installs it where none exists.
 * EnsureDefault looks at the target first and leaves whatever stands there alone; otherwise
 * RenderDefault validates the values, fills a table of section, key and value, and serialises it.
 * The serving profile decides which server keys appear and which scheme the URLs use. Because the
 * check for an existing entry comes first, invalid values go unreported when the file is already
 * there.
 */
#include "internal/config/defaults.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/config/ini.hpp"

namespace hovrel::config {

namespace fs = std::filesystem;

namespace {

// Go's path.Clean: "." and ".." resolved lexically, no repeated or trailing
// slash. The paths land in app.ini, where Gitea compares them as text.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the piece after the last slash is handled too, even when
  // empty. For "/var/lib/../log/" the parts grow to var, lib, lose lib, gain log, and skip the
  // final empty piece, giving "/var/log".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." cancels the name before it. With no name to cancel it is kept in a relative path,
      // so "../../a" stays as it is, and dropped in a rooted one, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Everything may have cancelled out, as in "a/..", and the result is then the current directory,
  // not an empty string.
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Joining with an empty first part would put a slash in front and turn the relative "data" into
  // the rooted "/data".
  if (a.empty()) return cleanPath(b);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string rootURLOf(const Defaults& d) {
  return RootURL(IsHTTPSProfile(d.Serving), d.Domain, d.HTTPPort);
}

}  // namespace

// An empty profile counts as not HTTPS, which matches Validate accepting it on the same terms as
// kServeBehindProxy.
bool IsHTTPSProfile(std::string_view profile) {
  return profile == kServeHTTPSACME || profile == kServeHTTPSManual;
}

// These values suit plain HTTP. A caller that switches to kServeHTTPSACME must also change Domain
// and HTTPPort and give an ACMEEmail, or Validate refuses the result.
Defaults Default() {
  Defaults d;
  d.AppName = "Gitea";
  d.RunUser = "git";
  d.Domain = "localhost";
  d.HTTPPort = 3000;
  d.WorkPath = "/var/lib/gitea";
  d.LogPath = "/var/log/gitea";
  return d;
}

// Stops at the first problem, so a caller sees one error at a time. Paths and certificate files
// are checked only for being non-empty; nothing is looked up on disk.
base::Status Validate(const Defaults& d) {
  if (d.AppName.empty()) return base::Failf("config: AppName is empty");
  if (d.RunUser.empty()) return base::Failf("config: RunUser is empty");
  if (d.Domain.empty()) return base::Failf("config: Domain is empty");
  if (d.HTTPPort < 1 || d.HTTPPort > 65535) {
    return base::Failf("config: HTTPPort {} is out of range", d.HTTPPort);
  }
  if (d.WorkPath.empty()) return base::Failf("config: WorkPath is empty");
  if (d.LogPath.empty()) return base::Failf("config: LogPath is empty");
  // No profile-specific field is checked here, and RenderDefault leaves the ACME and certificate
  // keys out for these profiles.
  if (d.Serving.empty() || d.Serving == kServeBehindProxy) return base::Ok();
  if (d.Serving == kServeHTTPSACME) {
    if (d.ACMEEmail.empty()) return base::Failf("config: ServeHTTPSACME requires ACMEEmail");
    if (d.Domain == "localhost") {
      return base::Failf(
          "config: ServeHTTPSACME requires a public Domain (ACME cannot issue for localhost)");
    }
    if (d.HTTPPort != 443) {
      return base::Failf("config: ServeHTTPSACME serves on the fixed port {}, got HTTPPort {}", 443,
                         d.HTTPPort);
    }
    return base::Ok();
  }
  if (d.Serving == kServeHTTPSManual) {
    if (d.CertFile.empty()) return base::Failf("config: ServeHTTPSManual requires CertFile");
    if (d.KeyFile.empty()) return base::Failf("config: ServeHTTPSManual requires KeyFile");
    return base::Ok();
  }
  return base::Failf("config: unknown serving profile {}", base::Quote(d.Serving));
}

std::string RootURL(bool https, std::string_view domain, int port) {
  std::string_view scheme = https ? "https" : "http";
  if (port == (https ? 443 : 80)) return fmt::format("{}://{}/", scheme, domain);
  return fmt::format("{}://{}:{}/", scheme, domain, port);
}

base::Result<std::string> RenderDefault(const Defaults& d) {
  if (auto st = Validate(d); !st) return base::Fail(st.error());
  // Paths built from WorkPath are cleaned, but WORK_PATH itself is written as given: "/srv/gitea/"
  // stays so, while the data path becomes "/srv/gitea/data".
  const std::string data = joinPath(d.WorkPath, "data");
  const bool https = IsHTTPSProfile(d.Serving);
  const bool acme = d.Serving == kServeHTTPSACME;
  const bool manual = d.Serving == kServeHTTPSManual;

  // The value is an owned string because several rows hold temporaries such as a joined path or a
  // formatted port. A row with when set to false is left out of the file entirely, not written
  // with an empty value.
  struct Entry {
    std::string_view section, key;
    std::string value;
    bool when = true;
  };
  const std::vector<Entry> entries{
      {"", "APP_NAME", d.AppName},
      {"", "RUN_USER", d.RunUser},
      {"", "RUN_MODE", "prod"},
      {"", "WORK_PATH", d.WorkPath},
      {"server", "PROTOCOL", https ? "https" : "http"},
      {"server", "HTTP_PORT", std::to_string(d.HTTPPort)},
      {"server", "ENABLE_ACME", "true", acme},
      {"server", "ACME_ACCEPTTOS", "true", acme},
      {"server", "ACME_EMAIL", d.ACMEEmail, acme},
      {"server", "REDIRECT_OTHER_PORT", "true", acme},
      {"server", "PORT_TO_REDIRECT", "80", acme},
      {"server", "CERT_FILE", d.CertFile, manual},
      {"server", "KEY_FILE", d.KeyFile, manual},
      {"server", "DOMAIN", d.Domain},
      {"server", "ROOT_URL", rootURLOf(d)},
      {"server", "LOCAL_ROOT_URL", rootURLOf(d), https},
      {"server", "APP_DATA_PATH", data},
      {"database", "DB_TYPE", "sqlite3"},
      {"database", "PATH", joinPath(data, "gitea.db")},
      {"repository", "ROOT", joinPath(data, "gitea-repositories")},
      {"security", "INSTALL_LOCK", "true"},
      {"security", "SECRET_KEY", d.SecretKey, !d.SecretKey.empty()},
      {"log", "ROOT_PATH", d.LogPath},
      {"log", "MODE", "console"},
      {"log", "LEVEL", "info"},
  };
  ini::File file;
  for (const Entry& e : entries) {
    if (!e.when) continue;
    if (auto st = file.set(e.section, e.key, e.value); !st) {
      return base::Failf("config: rendering app.ini: {}", st.error());
    }
  }
  // Written as for a reader that honours inline comments, so an AppName with
  // "#" comes out in backquotes and reads back whole either way.
  auto out = ini::Write(file, ini::WriteOptions{.inlineComments = true});
  if (!out) return base::Failf("config: rendering app.ini: {}", out.error());
  return out;
}

// Returns true when it wrote the file and false when something already stood at target. Owner and
// group are handed on as given and matter only when a file is written.
base::Result<bool> EnsureDefault(const fs::path& target, const Defaults& d, std::optional<uid_t> owner,
                                 std::optional<gid_t> group) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().string();
  // lstat: a dangling link is something the operator put there, too.
  if (auto parent = base::Dir::Open(dir); parent) {
    auto st = parent->Stat(name);
    if (st) return false;
    if (!st.error().IsNotFound()) return base::Failf("config: checking {}: {}", target.string(), st.error());
  } else if (!parent.error().IsNotFound()) {
    return base::Failf("config: checking {}: {}", target.string(), parent.error());
  }
  // Rendered before the directory is created, so values that fail validation leave no new
  // directory behind.
  auto bytes = RenderDefault(d);
  if (!bytes) return base::Fail(bytes.error());

  auto parent = base::Dir::OpenOrCreate(dir, {.Mode = 0755});
  if (!parent) return base::Failf("config: creating {}: {}", dir.string(), parent.error());

  // Both syncs are off, so true means the file is in place, not that it would survive a crash
  // right afterwards. The temporary name starts with a dot and the target's name, ".app.ini." for
  // app.ini.
  auto w = parent->WriteFileSteps(
      name, *bytes, 0640, {.fsyncFile = false, .fsyncDir = false, .uid = owner, .gid = group, .tempPrefix = "." + name + "."});
  if (w) return true;
  const base::Error& err = w.error().err;
  // The failed step picks the wording, so an operator can tell a problem with ownership or mode
  // from one with writing or renaming.
  switch (w.error().step) {
    case base::WriteStep::Create:
      return base::Failf("config: creating temp file: {}", err);
    case base::WriteStep::Own:
      return base::Failf("config: setting owner of {}: {}", target.string(), err);
    case base::WriteStep::Mode:
      return base::Failf("config: setting app.ini mode: {}", err);
    case base::WriteStep::Close:
      return base::Failf("config: closing temp file: {}", err);
    case base::WriteStep::Rename:
      return base::Failf("config: installing {}: {}", target.string(), err);
    default:  // Write; the file is not synced
      return base::Failf("config: writing {}: {}", w.error().temp.string(), err);
  }
}

}  // namespace hovrel::config
