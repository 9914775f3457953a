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

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

bool isStubValue(std::string_view v) {
  return std::ranges::any_of(kStubValues, [v](std::string_view s) { return equalFoldASCII(v, s); });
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
