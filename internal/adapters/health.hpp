#pragma once
// Whether the local Gitea really serves again after a start or restart,
// asked over Gitea's own HTTP API on the loopback address: Probe waits for
// /api/v1/version to report the version just installed, Ping for
// /api/healthz to pass. Each call polls once a second up to a deadline; a
// single request never outlives that deadline, so a server that accepts a
// connection and then says nothing cannot hold the probe.

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"
#include "internal/ports/ports.hpp"
#include "internal/gitea/types.hpp"

namespace hovrel::adapters {

using ports::HealthProber;

// Gitea's defaults; ACME gets longer because the first start may wait for a
// certificate to be issued.
struct HealthTiming {
  base::Clock::duration timeout = std::chrono::seconds(60);
  base::Clock::duration acmeTimeout = std::chrono::seconds(180);
  base::Clock::duration interval = std::chrono::seconds(1);
};

// Gitea versions without a health endpoint answer 404 there.
inline constexpr base::Sentinel kNoHealthzEndpoint{"no /api/healthz endpoint"};

// One version query: httpStatus is 0 when no response arrived.
struct VersionAnswer {
  std::string version;
  int httpStatus = 0;
  base::Status result;
};

// Polls the Gitea at baseURL ("http://127.0.0.1:3000", no trailing slash).
class HttpHealthProber final : public HealthProber {
 public:
  // A null client means a default one.
  HttpHealthProber(std::shared_ptr<base::HttpClient> client, std::string baseURL,
                   base::Clock::duration timeout = HealthTiming{}.timeout,
                   base::Clock::duration interval = HealthTiming{}.interval);

  base::Status Ping(const base::Context& ctx) override;
  // Succeeds when the reported version equals want without one leading "v";
  // when the version endpoint wants a login (401, 403) a passing health
  // endpoint is enough.
  base::Status Probe(const base::Context& ctx, const gitea::Version& want) override;
  std::shared_ptr<HealthProber> ForConfig(const std::string&) override { return nullptr; }

  // One GET of /api/healthz: kNoHealthzEndpoint on 404.
  base::Status Healthz(const base::Context& ctx) const;
  // One GET of /api/v1/version.
  VersionAnswer QueryVersion(const base::Context& ctx) const;

  const std::string& BaseURL() const { return baseURL_; }
  base::Clock::duration Timeout() const { return timeout_; }

 private:
  template <class Attempt>
  base::Status poll(const base::Context& ctx, std::string_view what, Attempt attempt) const;

  std::shared_ptr<base::HttpClient> client_;
  std::string baseURL_;
  base::Clock::duration timeout_;
  base::Clock::duration interval_;
};

std::shared_ptr<HttpHealthProber> NewHealthProber(std::shared_ptr<base::HttpClient> client,
                                                  std::string baseURL);

// How app.ini says the local Gitea is reached; Gitea's own defaults (plain
// HTTP on port 3000) for whatever it does not say or when it cannot be read.
struct ProbeTarget {
  std::string scheme = "http";
  int port = 3000;
  bool acme = false;
  std::string domain;

  std::string BaseURL() const;  // "<scheme>://127.0.0.1:<port>"
};

ProbeTarget ResolveProbeTarget(const std::string& configPath);

// The production prober: reads app.ini afresh on every call, so an operation
// that has just changed the protocol, port or ACME probes under the new
// settings. Over HTTPS it sends app.ini's DOMAIN as the server name and does
// not verify the certificate: the peer is the loopback address, and Gitea's
// certificate names the public domain (or is self-signed).
class ConfigHealthProber final : public HealthProber {
 public:
  // client serves plain HTTP (null: a default one); HTTPS gets its own.
  explicit ConfigHealthProber(std::string configPath,
                              std::shared_ptr<base::HttpClient> client = nullptr,
                              HealthTiming timing = {});

  base::Status Ping(const base::Context& ctx) override;
  base::Status Probe(const base::Context& ctx, const gitea::Version& want) override;

  const std::string& ConfigPath() const { return configPath_; }
  // The prober these settings give right now.
  std::shared_ptr<HttpHealthProber> Resolve() const;
  std::shared_ptr<HealthProber> ForConfig(const std::string& configPath) override;

 private:
  std::string configPath_;
  std::shared_ptr<base::HttpClient> client_;
  HealthTiming timing_;
};

std::shared_ptr<ConfigHealthProber> NewConfigHealthProber(std::string configPath);

}  // namespace hovrel::adapters
