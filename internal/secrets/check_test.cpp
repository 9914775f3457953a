/*
 * Runs Check over a table of secret records and compares the texts of its findings, in order, with
 * the expected ones. Each record lists its values as SECRET_KEY, INTERNAL_TOKEN, JWT_SECRET and
 * LFS_JWT_SECRET, so a value's place decides which app.ini location a finding must name. An empty
 * list of wanted texts means the record must pass.
 */
#include "internal/secrets/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hovrel::secrets {
namespace {

// Reduces the findings to plain strings, so that a mismatch prints as readable text and the order
// counts too.
std::vector<std::string> messages(const std::vector<base::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Message());
  return out;
}

TEST(Check, Findings) {
  struct Case {
    std::string name;
    Secrets in;
    std::vector<std::string> want;
  };
  // The near misses matter as much as the hits. With the Kelvin sign, "c" plus U+0130 lowers to
  // "ci" and a lone U+212A to "k", neither a placeholder, so that record gives two findings.
  // Values are compared whole and untrimmed: " changeme" passes because of its leading space.
  const Case cases[] = {
      {"all real", {"a", "b", "c", "d"}, {}},
      {"empty internal token",
       {"a", "", "c", "d"},
       {"[security] INTERNAL_TOKEN is empty (run `hovrel secrets generate`)"}},
      {"all empty, in key order",
       {},
       {"[security] SECRET_KEY is empty (run `hovrel secrets generate`)",
        "[security] INTERNAL_TOKEN is empty (run `hovrel secrets generate`)",
        "[oauth2] JWT_SECRET is empty (run `hovrel secrets generate`)",
        "[server] LFS_JWT_SECRET is empty (run `hovrel secrets generate`)"}},
      {"stubs in any letter case",
       {"CHANGEME", "Redacted", "your-secret-key", "replace_me"},
       {"[security] SECRET_KEY is a stub placeholder \"CHANGEME\" (rotate it via `hovrel secrets "
        "rotate SECRET_KEY`)",
        "[security] INTERNAL_TOKEN is a stub placeholder \"Redacted\" (rotate it via `hovrel "
        "secrets rotate INTERNAL_TOKEN`)",
        "[oauth2] JWT_SECRET is a stub placeholder \"your-secret-key\" (rotate it via `hovrel "
        "secrets rotate JWT_SECRET`)",
        "[server] LFS_JWT_SECRET is a stub placeholder \"replace_me\" (rotate it via `hovrel "
        "secrets rotate LFS_JWT_SECRET`)"}},
      {"lowered as Gitea lowers: Kelvin sign is k",
       {"your-secret-\u212Aey", "YOUR_SECRET_\u212AEY", "c\u0130", "\u212A"},
       {"[security] SECRET_KEY is a stub placeholder \"your-secret-\u212Aey\" (rotate it via "
        "`hovrel secrets rotate SECRET_KEY`)",
        "[security] INTERNAL_TOKEN is a stub placeholder \"YOUR_SECRET_\u212AEY\" (rotate it via "
        "`hovrel secrets rotate INTERNAL_TOKEN`)"}},
      {"no partial or padded match", {" changeme", "changeme2", "your_secret_key_x", "YOUR_SECRET"}, {}},
      {"empty and stub together",
       {"", "b", "Your_Secret_Key", "d"},
       {"[security] SECRET_KEY is empty (run `hovrel secrets generate`)",
        "[oauth2] JWT_SECRET is a stub placeholder \"Your_Secret_Key\" (rotate it via `hovrel "
        "secrets rotate JWT_SECRET`)"}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(messages(Check(tc.in)), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace hovrel::secrets
