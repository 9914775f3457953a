/*
 * Decides whether an app.ini value must be hidden and gives the text to show in its place. Shown
 * asks IsMasked, which needs just one of three signs: the exact location is a safe key, the key's
 * name sounds secret, or the value holds a URL with a password.
 */
#include "internal/secrets/mask.hpp"

#include <array>
#include <cctype>

#include "internal/secrets/secrets.hpp"

namespace hovrel::secrets {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // toupper is undefined for negative values, which a plain char above 127 can be.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalFold(s.substr(s.size() - suffix.size()), suffix);
}

bool secretName(std::string_view key) {
  // Only the last word counts: MINIO_SECRET_ACCESS_KEY gives KEY and is hidden,
  // MIN_PASSWORD_LENGTH gives LENGTH and is not. A key without "_" is compared whole.
  size_t us = key.rfind('_');
  std::string_view last = us == std::string_view::npos ? key : key.substr(us + 1);
  constexpr std::array<std::string_view, 5> kWords = {"PASSWD", "PASSWORD", "SECRET", "TOKEN", "KEY"};
  for (std::string_view w : kWords) {
    if (equalFold(last, w)) return true;
  }
  return endsWithFold(key, "CONN_STR") || equalFold(key, "PROVIDER_CONFIG");
}

// "scheme://user:pass@": a user-info part, ended by "@", that holds a colon.
bool holdsURLPassword(std::string_view value) {
  for (size_t at = value.find("://"); at != std::string_view::npos;
       at = value.find("://", at + 3)) {
    bool colon = false;
    for (size_t i = at + 3; i < value.size(); ++i) {
      char c = value[i];
      if (c == '@') {
        if (colon) return true;
        break;
      }
      if (c == '/' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c))) break;
      if (c == ':') colon = true;
    }
  }
  return false;
}

}  // namespace

bool IsMasked(std::string_view section, std::string_view key, std::string_view value) {
  return IsSafeKey(section, key) || secretName(key) || holdsURLPassword(value);
}

std::string Shown(std::string_view section, std::string_view key, std::string_view value) {
  if (value.empty() || !IsMasked(section, key, value)) return std::string(value);
  return std::string(kMask);
}

}  // namespace hovrel::secrets
