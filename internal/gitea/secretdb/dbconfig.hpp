#pragma once
// Reading [database] and turning it into each client's connection
// parameters. Internal to this folder.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/document.hpp"
#include "internal/gitea/secretdb/sql.hpp"

namespace hovrel::secretdb {

struct DBConfig {
  std::string Type;
  std::string Path;
  std::string Host;
  std::string Name;
  std::string User;
  std::string Passwd;
  std::string Schema;
  std::string SSLMode;
};

// A [database] value as Gitea reads it: an unquoted value ends at the first
// "#" or ";", which starts a remark.
std::string giteaValue(const config::Document& doc, std::string_view key);

base::Result<DBConfig> loadDBConfig(const config::Document& doc);

// Go's net.SplitHostPort: nullopt when the text holds no port.
struct HostPort {
  std::string Host;
  std::string Port;
};
std::optional<HostPort> splitHostPort(std::string_view hostport);

PostgresParams postgresParams(const DBConfig& cfg);
MySQLParams mysqlParams(const DBConfig& cfg);

// The engine's connection, not yet connected for the server engines.
base::Result<std::unique_ptr<Conn>> openSQLDB(const DBConfig& cfg);

}  // namespace hovrel::secretdb
