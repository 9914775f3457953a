#include "internal/secrets/check.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "internal/base/gotext.hpp"

namespace hovrel::secrets {

namespace {

// Values from tutorials and redacted pastes that must never reach production.
constexpr std::array<std::string_view, 5> kStubValues{"your-secret-key", "your_secret_key",
                                                      "changeme", "redacted", "REPLACE_ME"};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lower-cased the way Gitea's Go tooling lowers text. The placeholders are
// ASCII, and the only non-ASCII letters whose lower case is ASCII are the
// Kelvin sign U+212A (to "k") and the capital I with dot above U+0130 (to
// "i"), so "your-secret-" + U+212A + "ey" is the placeholder too.
std::string lowerForStubs(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::string_view rest = v.substr(i);
    if (rest.starts_with("\u212A")) {
      out += 'k';
      i += 2;
    } else if (rest.starts_with("\u0130")) {
      out += 'i';
      i += 1;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(v[i])));
    }
  }
  return out;
}

bool isStubValue(std::string_view v) {
  std::string lowered = lowerForStubs(v);
  return std::ranges::any_of(kStubValues,
                             [&](std::string_view s) { return lowered == lowerASCII(s); });
}

}  // namespace

std::vector<base::Error> Check(const Secrets& s) {
  std::vector<base::Error> findings;
  for (const auto& key : AllKeys()) {
    std::string value = s.Get(key);
    IniKey at = IniLocation(key);
    if (value.empty()) {
      findings.push_back(base::Errorf("[{}] {} is empty (run `hovrel secrets generate`)",
                                      at.Section, at.Key));
    } else if (isStubValue(value)) {
      findings.push_back(
          base::Errorf("[{}] {} is a stub placeholder {} (rotate it via `hovrel secrets rotate {}`)",
                       at.Section, at.Key, base::Quote(value), key));
    }
  }
  return findings;
}

}  // namespace hovrel::secrets
