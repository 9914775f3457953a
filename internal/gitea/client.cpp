/*
 * Turns the download host's directory index into a sorted list of release versions, and a version
 * plus an architecture token into the URLs of a binary, its checksum and its signature. Versions
 * fetches the index and passes it to ParseListing, and LatestVersion takes the front of that
 * result. Asset and SourceAsset make no request: they check their arguments and build strings.
 * ArchToken supplies tokens that Asset accepts. No listing is kept between calls, so each Versions
 * or LatestVersion call requests the index anew.
 */
#include "internal/gitea/client.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/buildarch.hpp"
#include "internal/base/gotext.hpp"

namespace hovrel::gitea {
namespace {

// The index of every Gitea release is a few tens of kilobytes; anything far
// beyond that is not an index.
constexpr std::size_t kMaxListingBytes = 8 << 20;

// arm-5 is accepted here although ArchToken maps plain arm to arm-6, so a caller must ask for it
// by token.
constexpr std::string_view kAcceptedTokens[] = {"amd64", "arm64", "386", "arm-5", "arm-6"};

const RE2& linkPattern() {
  static const RE2 re(R"re(href="([^"]*)")re");
  return re;
}

// Has to be matched against the whole name: a partial match would find 1.23.0 in 1.23.0-rc1 and
// list a prerelease as stable.
const RE2& releaseNumberPattern() {
  static const RE2 re(R"re([0-9]+\.[0-9]+\.[0-9]+)re");
  return re;
}

// Versions end up in URLs: only a release number, with an optional "v" and
// suffix, may get there, never a "/" or "..".
const RE2& versionPattern() {
  static const RE2 re(R"re(v?[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z][0-9A-Za-z.+-]*)?)re");
  return re;
}

std::string joinTokens() {
  std::vector<std::string_view> v(std::begin(kAcceptedTokens), std::end(kAcceptedTokens));
  return fmt::format("{}", fmt::join(v, ", "));
}

std::string dropV(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

base::Status checkVersion(const Version& v) {
  if (!RE2::FullMatch(v, versionPattern())) return base::Failf("gitea: invalid version {}", base::Quote(v));
  return base::Ok();
}

}  // namespace

std::vector<Version> ParseListing(std::string_view body) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  re2::StringPiece input(body.data(), body.size());
  std::string target;
  while (RE2::FindAndConsume(&input, linkPattern(), &target)) {
    // name points into target, which the next match overwrites, so seen and names keep copies.
    std::string_view name = target;
    while (name.starts_with('/')) name.remove_prefix(1);
    while (name.ends_with('/')) name.remove_suffix(1);
    // Absolute and relative links end as the same name: /gitea/1.22.3 loses its leading slash,
    // then everything up to the last one, leaving 1.22.3.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (!RE2::FullMatch(name, releaseNumberPattern()) || seen.contains(name)) continue;
    seen.emplace(name);
    names.emplace_back(name);
  }
  // Comparison is by number, so 1.22.10 comes before 1.22.3; compared as text it would come after.
  std::ranges::stable_sort(names, [](const std::string& a, const std::string& b) {
    return CompareSemver(a, b) > 0;
  });
  // The cut must follow the sort: the page need not be newest first, and an earlier cut could drop
  // the newest versions.
  if (names.size() > kMaxListedVersions) names.resize(kMaxListedVersions);
  std::vector<Version> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back("v" + n);
  return out;
}

Client::Client(std::shared_ptr<base::HttpClient> http, std::string dlBaseURL)
    : http_(http ? std::move(http) : std::make_shared<base::HttpClient>()),
      dlBaseURL_(std::move(dlBaseURL)) {}

std::shared_ptr<Client> NewClient(std::shared_ptr<base::HttpClient> http, std::string dlBaseURL) {
  return std::make_shared<Client>(std::move(http), std::move(dlBaseURL));
}

base::Result<std::vector<Version>> Client::Versions(const base::Context& ctx) {
  auto body = base::GetCapped(*http_, ctx, {.url = dlBaseURL_ + "/gitea/"}, kMaxListingBytes,
                              {.request = "gitea: requesting version listing",
                               .status = "gitea: version listing",
                               .body = "gitea: reading version listing",
                               .subject = "the listing"});
  if (!body) return base::Fail(body.error());
  return ParseListing(*body);
}

base::Result<Version> Client::LatestVersion(const base::Context& ctx) {
  auto versions = Versions(ctx);
  if (!versions) return base::Fail(versions.error());
  if (versions->empty()) return base::Failf("gitea: no stable releases found");
  return versions->front();
}

base::Result<gitea::Asset> Client::Asset(const Version& v, const std::string& arch) {
  if (v.empty()) return base::Failf("gitea: empty version");
  // An unsupported token is refused before a malformed version is, and both before either text
  // reaches the URL.
  if (std::ranges::find(kAcceptedTokens, arch) == std::end(kAcceptedTokens)) {
    return base::Failf("gitea: unsupported arch {}; want one of {}", base::Quote(arch), joinTokens());
  }
  if (auto st = checkVersion(v); !st) return base::Fail(st.error());
  // The URL has the number without v, both as directory and in the file name, so v1.22.3 and
  // 1.22.3 give the same address.
  const std::string ver = dropV(v);
  std::string bin = fmt::format("{}/gitea/{}/gitea-{}-linux-{}", dlBaseURL_, ver, ver, arch);
  return gitea::Asset{.BinaryURL = bin, .ChecksumURL = bin + ".sha256", .SignatureURL = bin + ".asc"};
}

base::Result<gitea::Asset> Client::SourceAsset(const Version& v) {
  if (v.empty()) return base::Failf("gitea: empty version");
  if (auto st = checkVersion(v); !st) return base::Fail(st.error());
  const std::string ver = dropV(v);
  std::string archive = fmt::format("{}/gitea/{}/gitea-src-{}.tar.gz", dlBaseURL_, ver, ver);
  return gitea::Asset{
      .BinaryURL = archive, .ChecksumURL = archive + ".sha256", .SignatureURL = archive + ".asc"};
}

int CompareSemver(std::string_view a, std::string_view b) {
  // For 1.22.3 and i = 1 the loop drops "1." and the cut at the next dot leaves 22; the last part
  // has no dot, and substr with npos keeps it whole. A missing part gives 0, so 1.2 equals 1.2.0.
  auto part = [](std::string_view s, int i) -> long long {
    for (int k = 0; k < i; ++k) {
      auto dot = s.find('.');
      if (dot == std::string_view::npos) return 0;
      s.remove_prefix(dot + 1);
    }
    s = s.substr(0, s.find('.'));
    long long n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // A part counts only when all of it is a number.
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    long long x = part(a, i), y = part(b, i);
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

base::Result<std::string> ArchToken(std::string_view platformArch) {
  static const std::pair<std::string_view, std::string_view> kMap[] = {
      {"amd64", "amd64"}, {"arm64", "arm64"}, {"386", "386"}, {"arm", "arm-6"}};
  for (const auto& [name, token] : kMap) {
    if (name == platformArch) return std::string(token);
  }
  return base::Failf("gitea: unsupported architecture {}", base::Quote(platformArch));
}

base::Result<std::string> HostArch() { return ArchToken(base::BuildArch()); }

}  // namespace hovrel::gitea
