#include "internal/giteaadmin/client.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/curlapi.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/jsondepth.hpp"

namespace hovrel::giteaadmin {

namespace {

constexpr int kMaxPages = 20;
// A runner page is a few KiB; far more is not an answer to read whole.
constexpr std::size_t kMaxBody = 1 << 20;
// How much of a body an error quotes.
constexpr std::size_t kMaxQuoted = 512;
constexpr std::string_view kRunnersPath = "/api/v1/admin/runners";

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
}

// The instance URL split where requests are built from it.
struct instance {
  std::string origin;    // scheme://authority
  std::string path;      // without trailing "/"
  std::string rawQuery;  // without "?"
  std::string userinfo;  // as written, without "@"; empty when none
};

// Scrubs the admin token and the instance's userinfo out of every message
// it is given: errors quote whole URLs and bodies, and a server may echo
// the token.
class redactor {
 public:
  redactor(std::string token, std::string userinfo)
      : token_(std::move(token)), userinfo_(std::move(userinfo)) {}

  std::string operator()(const std::string& msg) const {
    std::string s = msg;
    replaceAll(s, token_, "[redacted]");
    if (!userinfo_.empty()) {
      replaceAll(s, userinfo_ + "@", "***@");
      // The %q form escapes quotes and backslashes inside the userinfo.
      std::string quoted = base::Quote(userinfo_ + "@");
      replaceAll(s, std::string_view(quoted).substr(1, quoted.size() - 2), "***@");
    }
    return s;
  }
  base::Error operator()(const base::Error& e) const {
    return e.MapMessages([this](const std::string& m) { return (*this)(m); });
  }

 private:
  std::string token_;
  std::string userinfo_;
};

// Where the authority of a URL ends: the first "/", "?" or "#" after it.
std::size_t authorityEnd(std::string_view url, std::size_t from) {
  auto p = url.find_first_of("/?#", from);
  return p == std::string_view::npos ? url.size() : p;
}

std::string userinfoOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::size_t start = sep + 3;
  std::string_view authority = url.substr(start, authorityEnd(url, start) - start);
  auto at = authority.rfind('@');
  return at == std::string_view::npos ? "" : std::string(authority.substr(0, at));
}

base::Result<instance> parseInstance(const std::string& raw) {
  auto lib = base::Curl();
  if (!lib) return base::Failf("parse {}: {}", base::Quote(raw), lib.error());
  const base::CurlApi& curl = **lib;
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> u(curl.url(), curl.url_cleanup);
  if (!u) return base::Failf("out of memory");
  CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, raw.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      std::string s = scheme;
      curl.free(scheme);
      if (s != "http" && s != "https") {
        return base::Failf("parse {}: unsupported protocol scheme {}", base::Quote(raw),
                           base::Quote(s));
      }
    }
  }
  if (rc != CURLUE_OK) {
    return base::Failf("parse {}: {}", base::Quote(raw), curl.url_strerror(rc));
  }
  std::string_view s = raw;
  s = s.substr(0, s.find('#'));
  instance in;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    in.rawQuery = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  std::size_t start = s.find("://") + 3;
  std::size_t end = authorityEnd(s, start);
  in.origin = std::string(s.substr(0, end));
  in.path = std::string(s.substr(end));
  while (in.path.ends_with('/')) in.path.pop_back();
  in.userinfo = userinfoOf(raw);
  return in;
}

// url.QueryEscape.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The instance's own query with "page" set: parameters re-encoded and
// sorted by name, the instance's own values of one name kept in order.
std::string pageQuery(std::string_view rawQuery, int page) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t i = 0;
  while (i <= rawQuery.size() && !rawQuery.empty()) {
    auto amp = rawQuery.find('&', i);
    std::string_view part = rawQuery.substr(i, amp == std::string_view::npos ? amp : amp - i);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string key = queryUnescape(part.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : queryUnescape(part.substr(eq + 1));
      if (key != "page") params.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  params.emplace_back("page", std::to_string(page));
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// Trimmed, and cut short: an error line is no place for a whole page.
std::string quotedBody(const std::string& body) {
  std::string s = base::TrimSpace(body);
  if (s.size() <= kMaxQuoted) return s;
  std::size_t cut = kMaxQuoted;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "…";
}

struct reply {
  std::optional<base::HttpResponse> head;  // set once a response arrived
  std::string body;
  std::optional<base::Error> err;  // the exchange or the body read failed
  bool tooLarge = false;
};

class httpClient final : public Client {
 public:
  explicit httpClient(std::shared_ptr<base::HttpClient> hc) : hc_(std::move(hc)) {}

  base::Status DeleteRunnerByUUID(const base::Context& ctx, const std::string& instanceURL,
                                  const std::string& adminToken, const std::string& uuid) override {
    if (uuid.empty()) return base::Failf("giteaadmin: empty uuid");
    if (adminToken.empty()) return base::Failf("giteaadmin: empty admin token");
    redactor redact(adminToken, userinfoOf(instanceURL));
    auto id = findRunnerID(ctx, instanceURL, adminToken, uuid, redact);
    if (!id) return base::Fail(redact(id.error()));
    auto st = deleteRunnerByID(ctx, instanceURL, adminToken, *id, redact);
    if (!st) return base::Fail(redact(st.error()));
    return base::Ok();
  }

 private:
  reply send(const base::Context& ctx, const std::string& method, const std::string& url,
             const std::string& token) {
    reply r;
    base::HttpRequest req{
        .method = method,
        .url = url,
        .headers = {{"Authorization", "token " + token}, {"Accept", "application/json"}}};
    auto resp = hc_->Stream(
        ctx, req,
        [&](const base::HttpResponse& h) {
          r.head = h;
          return true;
        },
        [&](std::string_view chunk) {
          if (r.body.size() + chunk.size() > kMaxBody) {
            r.tooLarge = true;
            return false;
          }
          r.body.append(chunk);
          return true;
        });
    if (!resp) {
      r.err = r.tooLarge ? base::Errorf("response body exceeds {} bytes", kMaxBody) : resp.error();
    } else {
      r.head = *resp;
    }
    return r;
  }

  base::Result<int64_t> findRunnerID(const base::Context& ctx, const std::string& instanceURL,
                                     const std::string& token, const std::string& uuid,
                                     const redactor& redact) {
    for (int page = 1; page <= kMaxPages; ++page) {
      auto in = parseInstance(instanceURL);
      if (!in) {
        return base::Failf("giteaadmin: parsing instance {}: {}", base::Quote(instanceURL),
                           in.error());
      }
      std::string url =
          in->origin + in->path + std::string(kRunnersPath) + "?" + pageQuery(in->rawQuery, page);
      reply r = send(ctx, "GET", url, token);
      if (!r.head) return base::Failf("giteaadmin: GET {}: {}", url, *r.err);
      if (r.err) return base::Failf("giteaadmin: reading runners page {}: {}", page, *r.err);
      const int code = r.head->statusCode;
      if (code == 401 || code == 403) {
        return base::Failf(
            "giteaadmin: GET /api/v1/admin/runners → {} (does your PAT have admin scope?): {}",
            r.head->status, quotedBody(redact(r.body)));
      }
      if (code != 200) {
        return base::Failf("giteaadmin: GET /api/v1/admin/runners → {}: {}", r.head->status,
                           quotedBody(redact(r.body)));
      }
      auto decoded = DecodeRunnersPage(r.body);
      if (!decoded)
        return base::Failf("giteaadmin: parsing runners page {}: {}", page, decoded.error());
      for (const auto& [id, runnerUUID] : decoded->Runners) {
        if (runnerUUID == uuid) return id;
      }
      const auto n = static_cast<int64_t>(decoded->Runners.size());
      if (n == 0 || static_cast<int64_t>(page) * n >= decoded->TotalCount) {
        return base::Fail(base::Error::FromSentinel(ErrRunnerNotFound));
      }
    }
    return base::Failf("giteaadmin: searched {} pages without finding uuid {}; pagination loop?",
                       kMaxPages, uuid);
  }

  base::Status deleteRunnerByID(const base::Context& ctx, const std::string& instanceURL,
                                const std::string& token, int64_t id, const redactor& redact) {
    auto in = parseInstance(instanceURL);
    if (!in) {
      return base::Failf("giteaadmin: parsing instance {}: {}", base::Quote(instanceURL),
                         in.error());
    }
    std::string url = in->origin + in->path + std::string(kRunnersPath) + "/" + std::to_string(id);
    if (!in->rawQuery.empty()) url += "?" + in->rawQuery;
    reply r = send(ctx, "DELETE", url, token);
    if (!r.head) return base::Failf("giteaadmin: DELETE {}: {}", url, *r.err);
    const int code = r.head->statusCode;
    if (code >= 200 && code < 300) return base::Ok();
    if (code == 404) return base::Fail(base::Error::FromSentinel(ErrRunnerNotFound));
    // A body that broke off counts as empty.
    std::string body = r.err ? std::string() : redact(r.body);
    return base::Failf("giteaadmin: DELETE /api/v1/admin/runners/{} → {}: {}", id, r.head->status,
                       quotedBody(body));
  }

  std::shared_ptr<base::HttpClient> hc_;
};

// Like Go's decoder into an int64: a fraction, an exponent, a number beyond
// the type or anything but a number is an error, never a guess.
base::Result<int64_t> intOf(const nlohmann::json& v, std::string_view field) {
  const bool fits = v.is_number_integer() &&
                    (!v.is_number_unsigned() ||
                     v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!fits) return base::Failf("json: cannot unmarshal {} into {} of type int64", v.type_name(), field);
  return v.get<int64_t>();
}

}  // namespace

base::Result<RunnersPage> DecodeRunnersPage(const std::string& body) {
  if (auto depth = base::CheckJSONDepth(body); !depth) return base::Fail(depth.error());
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return base::Failf("json: cannot unmarshal {} into a runners page", j.type_name());
    RunnersPage p;
    if (auto tc = j.find("total_count"); tc != j.end() && !tc->is_null()) {
      auto n = intOf(*tc, "total_count");
      if (!n) return base::Fail(n.error());
      p.TotalCount = *n;
    }
    if (auto rs = j.find("runners"); rs != j.end() && !rs->is_null()) {
      if (!rs->is_array()) return base::Failf("json: cannot unmarshal {} into the runners", rs->type_name());
      for (const auto& r : *rs) {
        int64_t id = 0;
        std::string u;
        if (!r.is_null() && !r.is_object()) {
          return base::Failf("json: cannot unmarshal {} into a runner", r.type_name());
        }
        if (!r.is_null()) {
          if (auto f = r.find("id"); f != r.end() && !f->is_null()) {
            auto n = intOf(*f, "id");
            if (!n) return base::Fail(n.error());
            id = *n;
          }
          if (auto f = r.find("uuid"); f != r.end() && !f->is_null()) u = f->get<std::string>();
        }
        p.Runners.emplace_back(id, std::move(u));
      }
    }
    return p;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
}

std::shared_ptr<Client> New(std::shared_ptr<base::HttpClient> http) {
  return std::make_shared<httpClient>(std::move(http));
}

}  // namespace hovrel::giteaadmin
