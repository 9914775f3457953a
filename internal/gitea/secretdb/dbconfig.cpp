/*
 * Turns the [database] section of app.ini into a DBConfig, and a DBConfig into an open connection
 * for SQLite, MySQL or PostgreSQL. loadDBConfig picks the keys to read by DB_TYPE and settles the
 * SQLite path; openSQLDB later branches on the same Type and hands the path, or the result of
 * mysqlParams or postgresParams, to that engine's client. A port in HOST is split off only at that
 * second step, so DBConfig.Host still holds the text as written.
 */
#include "internal/gitea/secretdb/dbconfig.hpp"

#include <charconv>
#include <filesystem>

#include "internal/base/gotext.hpp"

namespace hovrel::secretdb {

namespace {

constexpr std::string_view kSection = "database";

// The whole text has to be digits: from_chars takes no sign or leading blank for an unsigned
// value, and a stop before the end fails the test. "6543" passes; "pg", "5432x" and "70000" do
// not.
bool isDecimalPort(std::string_view p) {
  if (p.empty()) return false;
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() && v <= 65535;
}

// Spaces separate the server's startup options and a backslash escapes;
// both are escaped so that SCHEMA can only ever name the search path.
std::string escapeOption(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == ' ' || c == '\\' || c == '\t') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string giteaValue(const config::Document& doc, std::string_view key) { return doc.GiteaValue(kSection, key); }

base::Result<DBConfig> loadDBConfig(const config::Document& doc) {
  DBConfig c;
  c.Type = giteaValue(doc, "DB_TYPE");
  if (c.Type.empty()) return base::Failf("secretdb: [database] DB_TYPE is missing from app.ini");
  // Returned with Type alone and before the HOST and NAME check, so the caller learns the engine
  // even from an otherwise empty section.
  if (c.Type == "mssql") return c;
  if (c.Type == "mysql" || c.Type == "postgres") {
    c.Host = giteaValue(doc, "HOST");
    c.Name = giteaValue(doc, "NAME");
    if (c.Host.empty() || c.Name.empty()) {
      return base::Failf("secretdb: [database] HOST and NAME are required for DB_TYPE={}", c.Type);
    }
    c.User = giteaValue(doc, "USER");
    c.Passwd = giteaValue(doc, "PASSWD");
    if (c.Type == "postgres") {
      c.Schema = giteaValue(doc, "SCHEMA");
      c.SSLMode = giteaValue(doc, "SSL_MODE");
    }
    return c;
  }
  if (c.Type == "sqlite3") {
    // Gitea takes a relative PATH from its work path, and no PATH as
    // "gitea.db" in its data path: read from anywhere else, the file would
    // be another database than the one Gitea serves.
    const std::string work = doc.GiteaValue("", "WORK_PATH");
    auto underWork = [&](const std::string& p) -> base::Result<std::string> {
      if (p.starts_with('/')) return p;
      if (!work.starts_with('/')) {
        return base::Failf(
            "secretdb: [database] PATH names the SQLite file relative to Gitea's work path, and app.ini gives no "
            "absolute WORK_PATH — set [database] PATH to the file's absolute path");
      }
      // lexically_normal works on the text alone: /var/lib/gitea and data/./gitea.db give
      // /var/lib/gitea/data/gitea.db, whether or not the file exists.
      return (std::filesystem::path(work) / p).lexically_normal().string();
    };
    std::string path = giteaValue(doc, "PATH");
    if (path.empty()) {
      std::string data = doc.GiteaValue("server", "APP_DATA_PATH");
      if (data.empty()) data = "data";
      // An absolute APP_DATA_PATH stays absolute and needs no WORK_PATH; "d" becomes d/gitea.db
      // here and /w/d/gitea.db under a work path of /w.
      path = (std::filesystem::path(data) / "gitea.db").string();
    }
    auto resolved = underWork(path);
    if (!resolved) return resolved.error();
    c.Path = std::move(*resolved);
    return c;
  }
  return base::Failf("secretdb: unsupported [database] DB_TYPE {}", base::Quote(c.Type));
}

std::optional<HostPort> splitHostPort(std::string_view hp) {
  std::string_view host;
  std::string_view port;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return std::nullopt;
    // In "[::1]:5433" the bracket closes at index 4, so the host is the three characters from
    // index 1 and the port starts at index 6.
    host = hp.substr(1, end - 1);
    port = hp.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    // A second colon means a bare IPv6 address such as "::1", which has no port to split off.
    if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

PostgresParams postgresParams(const DBConfig& cfg) {
  PostgresParams p;
  p.Host = cfg.Host;
  if (auto hp = splitHostPort(cfg.Host)) {
    p.Host = hp->Host;
    // A port that is no number is dropped, but the host stays split: "db.example:pg" gives
    // db.example and leaves Port unset for the client's default.
    if (isDecimalPort(hp->Port)) p.Port = hp->Port;
  }
  p.DBName = cfg.Name;
  p.User = cfg.User;
  p.Password = cfg.Passwd;
  p.SSLMode = cfg.SSLMode.empty() ? "disable" : cfg.SSLMode;
  if (!cfg.Schema.empty() && cfg.Schema != "public") p.Options = "-c search_path=" + escapeOption(cfg.Schema);
  return p;
}

MySQLParams mysqlParams(const DBConfig& cfg) {
  MySQLParams p;
  p.User = cfg.User;
  p.Password = cfg.Passwd;
  p.DBName = cfg.Name;
  // Tested before any split, so a colon in a socket path stays part of it; Port is not set here.
  if (cfg.Host.starts_with('/')) {
    p.UnixSocket = true;
    p.Host = cfg.Host;
    return p;
  }
  p.Host = cfg.Host;
  p.Port = 3306;
  if (auto hp = splitHostPort(cfg.Host)) {
    p.Host = hp->Host;
    unsigned long v = 0;
    auto [end, ec] = std::from_chars(hp->Port.data(), hp->Port.data() + hp->Port.size(), v);
    // A bad port falls back to 3306 rather than failing: "db:70000" gives host db and port 3306.
    if (ec == std::errc() && end == hp->Port.data() + hp->Port.size() && v <= 65535) {
      p.Port = static_cast<unsigned>(v);
    }
  }
  return p;
}

base::Result<std::unique_ptr<Conn>> openSQLDB(const DBConfig& cfg) {
  if (cfg.Type == "sqlite3") {
    auto c = OpenSQLite({cfg.Path});
    if (!c) return base::Failf("secretdb: opening sqlite3 {}: {}", cfg.Path, c.error());
    return c;
  }
  if (cfg.Type == "mysql") {
    auto c = OpenMySQL(mysqlParams(cfg));
    if (!c) return base::Failf("secretdb: opening mysql: {}", c.error());
    return c;
  }
  if (cfg.Type == "postgres") {
    auto c = OpenPostgres(postgresParams(cfg));
    if (!c) return base::Failf("secretdb: opening postgres: {}", c.error());
    return c;
  }
  return base::Failf("secretdb: unsupported [database] DB_TYPE {}", base::Quote(cfg.Type));
}

}  // namespace hovrel::secretdb
