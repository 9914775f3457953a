/*
 * Turns a version and an architecture into download URLs on a distribution host. Resolve checks
 * the architecture, then has Manifest check the base URL, fetch versions.json under a size cap and
 * pass the body to DecodeManifest. The chosen version must be listed there and look like a release
 * number before it enters a URL. No manifest is kept between calls, so each lookup judges the base
 * URL and fetches the list again.
 */
#include "internal/dlhost/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/buildarch.hpp"
#include "internal/base/curlapi.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/jsondepth.hpp"
#include "internal/dlhost/settings.hpp"

namespace hovrel::dlhost {
namespace {

constexpr std::string_view kAcceptedTokens[] = {"amd64", "arm64", "arm-7"};

// The version becomes a directory in the URLs: only a release number, with
// an optional "v" and suffix, may get there, never a "/" or "..".
const RE2& versionPattern() {
  // The pattern has no anchors, so it must be used with FullMatch; a partial match would accept
  // "../1.2.3". "v1.2.3-rc.1" passes, while "1.2" and "1.2.3-" do not.
  static const RE2 re(R"re(v?[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z][0-9A-Za-z.+-]*)?)re");
  return re;
}

struct UrlDeleter {
  // Not owned: the function table must outlive the handle it frees.
  const base::CurlApi* curl;
  void operator()(CURLU* u) const { curl->url_cleanup(u); }
};

struct ParsedURL {
  std::string scheme, host;
};

// Parsed the way the HTTP client will parse it, so the check below judges
// the host that is actually contacted.
base::Result<ParsedURL> parseURL(const base::CurlApi& curl, const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl.url(), UrlDeleter{&curl});
  if (!u) return base::Failf("out of memory");
  // The flag lets schemes curl does not support parse as well, so checkBaseURL refuses them with
  // its own https message instead of a parse error.
  if (CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::Failf("{}", curl.url_strerror(rc));
  }
  auto part = [&](CURLUPart p) {
    char* s = nullptr;
    std::string out;
    // A part that is absent comes back as an empty string. curl allocates the text, so it is
    // copied and then released with curl's own free, which accepts null.
    if (curl.url_get(u.get(), p, &s, 0) == CURLUE_OK && s != nullptr) out = s;
    curl.free(s);
    // Lower case lets checkBaseURL compare scheme and host directly, however the URL was typed.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  return ParsedURL{.scheme = part(CURLUPART_SCHEME), .host = part(CURLUPART_HOST)};
}

bool isLoopback(std::string host) {
  if (host == "localhost") return true;
  // curl keeps the brackets around an IPv6 host, but inet_pton wants it bare: "[::1]" becomes
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  // In host order the first octet is on top, so the shift leaves just that octet and the whole
  // 127/8 block counts as loopback.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The new executable is checked only against a checksum list from the same
// host, and root runs it: the host must be authenticated by TLS unless it is
// this machine.
base::Status checkBaseURL(const std::string& baseURL) {
  auto curl = base::Curl();
  if (!curl) return base::Failf("dlhost: {}", curl.error());
  auto u = parseURL(**curl, baseURL);
  if (!u) return base::Failf("dlhost: invalid base URL {}: {}", base::Quote(baseURL), u.error());
  // Tested before the scheme, so that an https placeholder gets the hint on configuring a host
  // rather than passing.
  if (u->host.ends_with(".invalid")) {
    return base::Failf("dlhost: no distribution host is configured ({} is a placeholder); set {} or pass --dl-host",
                       baseURL, kBaseURLEnv);
  }
  if (u->scheme == "https" || (u->scheme == "http" && isLoopback(u->host))) return base::Ok();
  return base::Failf(
      "dlhost: refusing {}: the distribution host must be reached over https (plain http only on a loopback "
      "address)",
      baseURL);
}

// A missing key or null keeps the empty value; a value of another type is an
// error, not something to guess at.
template <class T>
T field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return T{};
  // Throws on a wrong type, so calls belong inside DecodeManifest's try block, which turns that
  // into an error result.
  return it->get<T>();
}

}  // namespace

base::Result<Manifest> DecodeManifest(const std::string& body) {
  auto bad = [](const base::Error& why) { return base::Failf("dlhost: decoding manifest: {}", why); };
  // Nesting is checked on the raw text first, before the parser builds anything from it.
  if (auto depth = base::CheckJSONDepth(body); !depth) return bad(depth.error());
  try {
    // One JSON value is read, as a streaming decoder reads it: whatever
    // follows it is not looked at, and null leaves the manifest empty.
    nlohmann::json doc;
    std::istringstream in(body);
    in >> doc;
    if (doc.is_null()) return Manifest{};
    if (!doc.is_object()) return bad(base::Errorf("cannot decode {} into the manifest", doc.type_name()));
    Manifest m{.Latest = field<std::string>(doc, "latest"), .Versions = {}};
    const auto versions = doc.find("versions");
    if (versions == doc.end() || versions->is_null()) return m;
    if (!versions->is_array()) return bad(base::Errorf("cannot decode {} into the versions", versions->type_name()));
    for (const auto& e : *versions) {
      if (e.is_null()) {
        // A null element keeps its place as an empty entry. Resolve cannot pick it, since it turns
        // down an empty version before searching.
        m.Versions.emplace_back();
        continue;
      }
      if (!e.is_object()) return bad(base::Errorf("cannot decode {} into a version entry", e.type_name()));
      m.Versions.push_back({.Version = field<std::string>(e, "version"),
                            .Date = field<std::string>(e, "date"),
                            .Commit = field<std::string>(e, "commit")});
    }
    return m;
  } catch (const nlohmann::json::exception& e) {
    // Covers both malformed JSON and the type errors thrown by field.
    return bad(base::Error(e.what()));
  }
}

Client::Client(std::shared_ptr<base::HttpClient> http, std::string baseURL)
    : http_(http ? std::move(http) : std::make_shared<base::HttpClient>()), baseURL_(std::move(baseURL)) {}

std::shared_ptr<Client> NewClient(std::shared_ptr<base::HttpClient> http) {
  // The environment is read once, here; a later change does not reach this client.
  return NewClientWithBaseURL(std::move(http), ResolveBaseURL(""));
}

// Takes the URL as it stands: it is not checked until Manifest runs, and trailing slashes are
// trimmed only in ResolveBaseURL.
std::shared_ptr<Client> NewClientWithBaseURL(std::shared_ptr<base::HttpClient> http, std::string baseURL) {
  return std::make_shared<Client>(std::move(http), std::move(baseURL));
}

// The override wins, then the environment variable, then the default; a variable set to nothing
// counts as unset. Trailing slashes go because callers append "/versions.json" and the like.
std::string ResolveBaseURL(std::string_view override) {
  std::string url(override);
  if (url.empty()) {
    const char* env = std::getenv(std::string(kBaseURLEnv).c_str());
    url = env != nullptr && *env != '\0' ? env : std::string(kDefaultBaseURL);
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

base::Result<Manifest> Client::Manifest(const base::Context& ctx) {
  // Comes before the request, so a refused host is never contacted.
  if (auto st = checkBaseURL(baseURL_); !st) return base::Fail(st.error());
  base::HttpRequest req{.url = baseURL_ + "/versions.json", .headers = {{"Accept", "application/json"}}};
  // The body is read while it is decoded, so a broken body is a decoding failure.
  auto body = base::GetCapped(*http_, ctx, req, kMaxManifestBytes,
                              {.request = "dlhost: requesting manifest",
                               .status = "dlhost: manifest",
                               .body = "dlhost: decoding manifest",
                               .subject = "the manifest"});
  if (!body) return base::Fail(body.error());
  return DecodeManifest(*body);
}

base::Result<Version> Client::LatestVersion(const base::Context& ctx) {
  auto m = Manifest(ctx);
  if (!m) return base::Fail(m.error());
  if (m->Latest.empty()) return base::Failf("dlhost: manifest has no latest version");
  return m->Latest;
}

base::Result<Asset> Client::Resolve(const base::Context& ctx, const Version& v, const std::string& arch) {
  // Needs no manifest, so a wrong architecture fails without network traffic.
  if (std::ranges::find(kAcceptedTokens, arch) == std::end(kAcceptedTokens)) {
    std::vector<std::string_view> list(std::begin(kAcceptedTokens), std::end(kAcceptedTokens));
    return base::Failf("dlhost: unsupported arch {}; want one of {}", base::Quote(arch), fmt::join(list, ", "));
  }
  auto m = Manifest(ctx);
  if (!m) return base::Fail(m.error());
  Version want = v.empty() ? m->Latest : v;
  if (want.empty()) return base::Failf("dlhost: manifest has no latest version");
  // Compared as exact text: "v1.2.3" does not find an entry "1.2.3".
  auto entry = std::ranges::find(m->Versions, want, &ManifestEntry::Version);
  if (entry == m->Versions.end()) return base::Failf("dlhost: version {} not found in manifest", want);
  // Being listed is not enough, since the manifest is remote text and this string becomes a path
  // segment.
  if (!RE2::FullMatch(want, versionPattern())) {
    return base::Failf("dlhost: manifest version {} is not a release number", base::Quote(want));
  }
  // Version 1.2.3 for arm-7 gives "hovrel-1.2.3-linux-arm-7" in the directory 1.2.3, next to the
  // checksums.txt that the version's architectures share.
  std::string name = fmt::format("hovrel-{}-linux-{}", want, arch);
  return Asset{.Version = want,
               .BinaryURL = fmt::format("{}/{}/{}", baseURL_, want, name),
               .ChecksumURL = fmt::format("{}/{}/checksums.txt", baseURL_, want),
               .ChecksumName = name};
}

std::string CurrentArch() {
  const std::string_view arch = base::BuildArch();
  if (arch == "amd64" || arch == "arm64") return std::string(arch);
  // Can name a level that Resolve does not accept: level 6 gives "arm-6", which it refuses, as it
  // does the empty string returned for other architectures.
  if (arch == "arm" && base::BuildArmLevel() > 0) return fmt::format("arm-{}", base::BuildArmLevel());
  return "";
}

}  // namespace hovrel::dlhost
