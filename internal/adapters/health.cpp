#include "internal/adapters/health.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/regularfile.hpp"
#include "internal/base/gotext.hpp"
#include "internal/config/document.hpp"

namespace hovrel::adapters {

namespace {

std::shared_ptr<base::HttpClient> orDefault(std::shared_ptr<base::HttpClient> client) {
  return client ? std::move(client) : std::make_shared<base::HttpClient>();
}

// A value that cannot be a port is no reason to fail the probe (a failed
// probe rolls an install back): Gitea's default is tried instead.
int parsePort(std::string_view raw) {
  std::string v = base::TrimSpace(raw);
  std::string_view digits = v;
  if (digits.size() > 1 && digits[0] == '+' &&
      std::isdigit(static_cast<unsigned char>(digits[1]))) {
    digits.remove_prefix(1);
  }
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
    return 3000;
  }
  return port;
}

// The spellings of "true" Gitea's boolean parser accepts once lowered.
bool parseTrue(std::string v) {
  std::ranges::transform(v, v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "t" || v == "true";
}

base::Result<std::string> decodeVersion(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_null()) return std::string();
    if (!j.is_object()) return base::Failf("cannot decode {} into a version object", j.type_name());
    auto it = j.find("version");
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) {
      return base::Failf("cannot decode {} into the string member \"version\"", it->type_name());
    }
    return it->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}", e.what());
  }
}

}  // namespace

HttpHealthProber::HttpHealthProber(std::shared_ptr<base::HttpClient> client, std::string baseURL,
                                   base::Clock::duration timeout, base::Clock::duration interval)
    : client_(orDefault(std::move(client))),
      baseURL_(std::move(baseURL)),
      timeout_(timeout),
      interval_(interval) {}

std::shared_ptr<HttpHealthProber> NewHealthProber(std::shared_ptr<base::HttpClient> client,
                                                  std::string baseURL) {
  return std::make_shared<HttpHealthProber>(std::move(client), std::move(baseURL));
}

base::Status HttpHealthProber::Healthz(const base::Context& ctx) const {
  auto resp = client_->Get(ctx, baseURL_ + "/api/healthz");
  if (!resp) return base::Fail(resp.error());
  if (resp->statusCode == 200) return base::Ok();
  if (resp->statusCode == 404) return base::Fail(base::Error::FromSentinel(kNoHealthzEndpoint));
  return base::Failf("healthz answered {}", resp->status);
}

VersionAnswer HttpHealthProber::QueryVersion(const base::Context& ctx) const {
  auto resp = client_->Get(ctx, baseURL_ + "/api/v1/version");
  if (!resp) return VersionAnswer{.result = base::Fail(resp.error())};
  if (resp->statusCode != 200) {
    return VersionAnswer{.httpStatus = resp->statusCode,
                         .result = base::Failf("unexpected status {}", resp->status)};
  }
  auto version = decodeVersion(resp->body);
  if (!version) {
    return VersionAnswer{.httpStatus = 200,
                         .result = base::Failf("decoding version response: {}", version.error())};
  }
  return VersionAnswer{.version = *version, .httpStatus = 200};
}

// Runs attempt until it succeeds, the deadline passes or ctx ends. Every
// attempt runs under the deadline and none starts once it has passed. An
// attempt the deadline cut short tells less about Gitea than an earlier one
// that got an answer, so a timeout reports the latter when there is one.
template <class Attempt>
base::Status HttpHealthProber::poll(const base::Context& ctx, std::string_view what,
                                    Attempt attempt) const {
  const auto deadline = base::Clock::now() + timeout_;
  std::optional<base::Error> last;
  auto timedOut = [&] {
    return base::Failf("core: {} timed out after {}: {}", what, base::GoDuration(timeout_), *last);
  };
  for (;;) {
    auto [bounded, cancel] = base::WithDeadline(ctx, deadline);
    base::Status st = attempt(bounded);
    const bool cut = !st && bounded.Done() && !ctx.Done();
    cancel();
    if (st) return st;
    if (!cut || !last) last = st.error();
    if (base::Clock::now() >= deadline) return timedOut();
    if (auto slept = base::SleepFor(ctx, interval_); !slept) {
      return base::Failf("core: {} cancelled: {}", what, slept.error());
    }
    if (base::Clock::now() >= deadline) return timedOut();
  }
}

base::Status HttpHealthProber::Probe(const base::Context& ctx, const gitea::Version& want) {
  const std::string wanted = want.starts_with('v') ? want.substr(1) : want;
  return poll(ctx, "health check", [&](const base::Context& actx) -> base::Status {
    VersionAnswer got = QueryVersion(actx);
    if (got.result && got.version == wanted) return base::Ok();
    // With REQUIRE_SIGNIN_VIEW the version endpoint wants a login; the
    // health endpoint does not, and answering at all is what matters here.
    if (got.httpStatus == 401 || got.httpStatus == 403) {
      auto health = Healthz(actx);
      if (health) return base::Ok();
      return base::Failf("version endpoint answered {} and healthz is not passing: {}",
                         got.httpStatus, health.error());
    }
    if (!got.result) return got.result;
    return base::Failf("reported version {}, want {}", base::Quote(got.version),
                       base::Quote(wanted));
  });
}

base::Status HttpHealthProber::Ping(const base::Context& ctx) {
  return poll(ctx, "ping", [&](const base::Context& actx) -> base::Status {
    auto health = Healthz(actx);
    if (health) return health;
    // Older Gitea has no health endpoint; any version answer shows it serves.
    if (health.error().Is(kNoHealthzEndpoint) && QueryVersion(actx).result) return base::Ok();
    return health;
  });
}

std::string ProbeTarget::BaseURL() const { return fmt::format("{}://127.0.0.1:{}", scheme, port); }

ProbeTarget ResolveProbeTarget(const std::string& configPath) {
  ProbeTarget t;
  // An unreadable or broken app.ini is not the probe's failure to report:
  // Gitea itself then runs on its defaults, and so does the probe. The file
  // is git's: a FIFO or a link planted there is not read.
  auto data = base::ReadRegularFile(configPath);
  if (!data) return t;
  auto doc = config::ParseBytes(*data);
  if (!doc) return t;
  if (auto v = doc->Value("server", "PROTOCOL")) {
    t.scheme = base::EqualFold(*v, "https") ? "https" : "http";
  }
  if (auto v = doc->Value("server", "HTTP_PORT")) t.port = parsePort(*v);
  if (auto v = doc->Value("server", "ENABLE_ACME")) t.acme = parseTrue(*v);
  if (auto v = doc->Value("server", "DOMAIN")) t.domain = base::TrimSpace(*v);
  return t;
}

ConfigHealthProber::ConfigHealthProber(std::string configPath,
                                       std::shared_ptr<base::HttpClient> client,
                                       HealthTiming timing)
    : configPath_(std::move(configPath)), client_(std::move(client)), timing_(timing) {}

std::shared_ptr<HttpHealthProber> ConfigHealthProber::Resolve() const {
  ProbeTarget t = ResolveProbeTarget(configPath_);
  std::shared_ptr<base::HttpClient> client = client_;
  if (t.scheme == "https") {
    client = std::make_shared<base::HttpClient>(base::HttpClientOptions{
        .insecureSkipVerifyLoopbackOnly = true, .loopbackServerName = t.domain});
  }
  return std::make_shared<HttpHealthProber>(std::move(client), t.BaseURL(),
                                            t.acme ? timing_.acmeTimeout : timing_.timeout,
                                            timing_.interval);
}

base::Status ConfigHealthProber::Ping(const base::Context& ctx) { return Resolve()->Ping(ctx); }

base::Status ConfigHealthProber::Probe(const base::Context& ctx, const gitea::Version& want) {
  return Resolve()->Probe(ctx, want);
}

std::shared_ptr<HealthProber> ConfigHealthProber::ForConfig(const std::string& configPath) {
  if (configPath == configPath_) return nullptr;
  return std::make_shared<ConfigHealthProber>(configPath, client_, timing_);
}

std::shared_ptr<ConfigHealthProber> NewConfigHealthProber(std::string configPath) {
  return std::make_shared<ConfigHealthProber>(std::move(configPath));
}

}  // namespace hovrel::adapters
