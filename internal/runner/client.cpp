#include "internal/runner/client.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/buildarch.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/jsondepth.hpp"

namespace hovrel::runner {
namespace {

// Fifty releases with their notes and asset lists stay well below this.
constexpr std::size_t kMaxReleasesBytes = 8 << 20;

constexpr std::string_view kAcceptedTokens[] = {"amd64", "arm64", "arm-5", "arm-6", "arm-7"};

// Versions end up in URLs: only a release number, with an optional "v" and
// suffix, may get there, never a "/" or "..".
const RE2& versionPattern() {
  static const RE2 re(R"re(v?[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z][0-9A-Za-z.+-]*)?)re");
  return re;
}

// A missing key or null keeps the empty value; a value of another type is an
// error, not something to guess at.
template <class T>
T field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return T{};
  return it->get<T>();
}

}  // namespace

base::Result<std::vector<Version>> ParseReleases(const std::string& body) {
  if (auto depth = base::CheckJSONDepth(body); !depth) {
    return base::Failf("runner: decoding releases: {}", depth.error());
  }
  try {
    // One JSON value is read, as a streaming decoder reads it: whatever
    // follows it is not looked at, and null is an empty list.
    nlohmann::json doc;
    std::istringstream in(body);
    in >> doc;
    if (doc.is_null()) return std::vector<Version>{};
    if (!doc.is_array()) {
      return base::Failf("runner: decoding releases: {}",
                         base::Errorf("cannot decode {} into a list of releases", doc.type_name()));
    }
    std::vector<Version> tags;
    for (const auto& rel : doc) {
      if (rel.is_null()) continue;  // a release with no tag
      if (!rel.is_object()) {
        return base::Failf("runner: decoding releases: {}",
                           base::Errorf("cannot decode {} into a release", rel.type_name()));
      }
      auto tag = field<std::string>(rel, "tag_name");
      if (field<bool>(rel, "draft") || field<bool>(rel, "prerelease") || tag.empty()) continue;
      tags.push_back(std::move(tag));
    }
    return tags;
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("runner: decoding releases: {}", base::Error(e.what()));
  }
}

Client::Client(std::shared_ptr<base::HttpClient> http, std::string apiBaseURL, std::string dlBaseURL)
    : http_(http ? std::move(http) : std::make_shared<base::HttpClient>()),
      apiBaseURL_(std::move(apiBaseURL)),
      dlBaseURL_(std::move(dlBaseURL)) {}

std::shared_ptr<Client> NewClient(std::shared_ptr<base::HttpClient> http, std::string apiBaseURL,
                                  std::string dlBaseURL) {
  return std::make_shared<Client>(std::move(http), std::move(apiBaseURL), std::move(dlBaseURL));
}

base::Result<std::vector<Version>> Client::Versions(const base::Context& ctx) {
  base::HttpRequest req{.url = apiBaseURL_ + "/repos/gitea/runner/releases?limit=50",
                        .headers = {{"Accept", "application/json"}}};
  // The body is read while it is decoded, so a broken body is a decoding failure.
  auto body = base::GetCapped(*http_, ctx, req, kMaxReleasesBytes,
                              {.request = "runner: requesting releases",
                               .status = "runner: releases",
                               .body = "runner: decoding releases",
                               .subject = "the answer"});
  if (!body) return base::Fail(body.error());
  return ParseReleases(*body);
}

base::Result<Version> Client::LatestVersion(const base::Context& ctx) {
  auto versions = Versions(ctx);
  if (!versions) return base::Fail(versions.error());
  if (versions->empty()) return base::Failf("runner: no stable releases found");
  return versions->front();
}

base::Result<runner::Asset> Client::Asset(const Version& v, const std::string& arch) {
  if (v.empty()) return base::Failf("runner: empty version");
  if (std::ranges::find(kAcceptedTokens, arch) == std::end(kAcceptedTokens)) {
    std::vector<std::string_view> list(std::begin(kAcceptedTokens), std::end(kAcceptedTokens));
    return base::Failf("runner: unsupported arch {}; want one of {}", base::Quote(arch),
                       fmt::join(list, ", "));
  }
  if (!RE2::FullMatch(v, versionPattern())) return base::Failf("runner: invalid version {}", base::Quote(v));
  std::string_view ver = v;
  if (ver.starts_with('v')) ver.remove_prefix(1);
  std::string bin = fmt::format("{}/gitea-runner/{}/gitea-runner-{}-linux-{}", dlBaseURL_, ver, ver, arch);
  return runner::Asset{.BinaryURL = bin, .ChecksumURL = bin + ".sha256"};
}

base::Result<std::string> ArchToken(std::string_view platformArch) {
  static const std::pair<std::string_view, std::string_view> kMap[] = {
      {"amd64", "amd64"}, {"arm64", "arm64"}, {"arm", "arm-7"}};
  for (const auto& [name, token] : kMap) {
    if (name == platformArch) return std::string(token);
  }
  return base::Failf("runner: unsupported architecture {}", base::Quote(platformArch));
}

base::Result<std::string> HostArch() { return ArchToken(base::BuildArch()); }

}  // namespace hovrel::runner
