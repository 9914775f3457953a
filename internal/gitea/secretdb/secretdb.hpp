#pragma once
// Gitea's own database, opened from app.ini's [database] section, for the
// SECRET_KEY rotation: which encrypted values decrypt under which key, and
// rewriting the old-key ones under the new key in one transaction.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/ports/ports.hpp"
#include "internal/ports/secretdb.hpp"

namespace hovrel::secretdb {

inline constexpr base::Sentinel ErrMSSQLNotSupported{"secretdb: mssql re-encryption not supported yet"};

// A COMMIT that went out and got no definite answer: the connection was
// lost, the wait for the answer was cut short, or the answer could not be
// read. The transaction may have committed or not; the rows tell which.
// The error keeps the engine's text.
inline constexpr base::Sentinel ErrCommitOutcomeUnknown{"secretdb: the outcome of the commit is unknown"};

// The five kinds of encrypted values, in the order they are classified.
inline constexpr std::string_view kSiteSecretData = "secret.data";
inline constexpr std::string_view kSiteTwoFactorSecret = "two_factor.secret";
inline constexpr std::string_view kSiteWebhookHeader = "webhook.header_authorization_encrypted";
inline constexpr std::string_view kSiteLoginSourceCfg = "login_source.cfg[BindPasswordEncrypt]";
inline constexpr std::string_view kSiteTaskPayload = "task.payload_content[*Encrypted]";

class Conn;

class DB : public ports::SecretDB {
 public:
  DB(std::unique_ptr<Conn> conn, secretdb::Engine engine, std::string sqlitePath);
  ~DB() override;

  base::Result<Report> Classify(const base::Context& ctx, const std::string& oldKey,
                                const std::string& newKey) override;
  base::Result<Report> ClassifySettled(const base::Context& ctx, const std::string& oldKey,
                                       const std::string& newKey) override;
  base::Result<Report> Census(const base::Context& ctx, const std::vector<std::string>& keys) override;
  base::Result<int64_t> Reencrypt(const base::Context& ctx, const std::vector<RowRef>& rows,
                                  const std::string& oldKey, const std::string& newKey) override;
  base::Status Close() override;
  std::optional<std::string> DataSourcePath() override;
  secretdb::Engine Engine() override { return engine_; }

 private:
  std::mutex mu_;
  std::unique_ptr<Conn> sqlDB_;
  secretdb::Engine engine_;
  std::string sqlitePath_;
};

// Opens the database app.ini names and checks it answers. DB_TYPE "mssql"
// gives ErrMSSQLNotSupported without connecting.
base::Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const std::string& appIniPath);

}  // namespace hovrel::secretdb
