#include "internal/config/defaults.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "internal/base/gotext.hpp"
#include "internal/config/apply.hpp"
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
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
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
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string rootURLOf(const Defaults& d) {
  return RootURL(IsHTTPSProfile(d.Serving), d.Domain, d.HTTPPort);
}

std::string randomDigits() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v) {
    // O_EXCL keeps a guessable name safe; it only has to differ per attempt.
    static uint32_t counter = 0;
    v = static_cast<uint32_t>(::getpid()) * 2654435761u + ++counter;
  }
  return std::to_string(v);
}

}  // namespace

bool IsHTTPSProfile(std::string_view profile) {
  return profile == kServeHTTPSACME || profile == kServeHTTPSManual;
}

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

base::Status Validate(const Defaults& d) {
  if (d.AppName.empty()) return base::Failf("config: AppName is empty");
  if (d.RunUser.empty()) return base::Failf("config: RunUser is empty");
  if (d.Domain.empty()) return base::Failf("config: Domain is empty");
  if (d.HTTPPort < 1 || d.HTTPPort > 65535) {
    return base::Failf("config: HTTPPort {} is out of range", d.HTTPPort);
  }
  if (d.WorkPath.empty()) return base::Failf("config: WorkPath is empty");
  if (d.LogPath.empty()) return base::Failf("config: LogPath is empty");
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
  const std::string data = joinPath(d.WorkPath, "data");
  const bool https = IsHTTPSProfile(d.Serving);
  const bool acme = d.Serving == kServeHTTPSACME;
  const bool manual = d.Serving == kServeHTTPSManual;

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

base::Result<bool> EnsureDefault(const fs::path& target, const Defaults& d) {
  struct stat st;
  // lstat: a dangling link is something the operator put there, too.
  if (::lstat(target.c_str(), &st) == 0) return false;
  if (errno != ENOENT) {
    return base::Failf("config: checking {}: {}", target.string(),
                       base::Error::FromErrno(errno, "lstat", target.string()));
  }
  auto bytes = RenderDefault(d);
  if (!bytes) return base::Fail(bytes.error());

  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (auto m = detail::MkdirAll(dir); !m) {
    return base::Failf("config: creating {}: {}", dir.string(), m.error());
  }

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = dir / ("." + target.filename().string() + "." + randomDigits());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
      return base::Failf("config: creating temp file: {}",
                         base::Error::FromErrno(errno, "open", tmp.string()));
    }
  }
  auto discard = [&](base::Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };

  std::string_view rest = *bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(base::Errorf("config: writing {}: {}", tmp.string(),
                                  base::Error::FromErrno(errno, "write", tmp.string())));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, 0644) != 0) {
    return discard(base::Errorf("config: setting app.ini mode: {}",
                                base::Error::FromErrno(errno, "chmod", tmp.string())));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Failf("config: closing temp file: {}",
                       base::Error::FromErrno(err, "close", tmp.string()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Failf(
        "config: installing {}: {}", target.string(),
        base::Error::FromErrno(err, "rename", fmt::format("{} {}", tmp.string(), target.string())));
  }
  return true;
}

}  // namespace hovrel::config
