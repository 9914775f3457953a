#pragma once
// The key gate's tests: the rotation tests' host, each seeded site's value
// under a key of the test's choosing, and the gate run as the body of an
// operation under the lock.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "internal/core/secrets/keygate.hpp"
#include "internal/core/secrets/rotation_fixture_test.hpp"

namespace hovrel::core {

class KeyGateTest : public RotationTest {
 protected:
  // One value per seeded site (Sites() order), as stored.
  using Stored = std::array<std::string, 5>;

  // Each site's seeded value under the key in the same place; "" leaves
  // that site without a row.
  static Stored under(const std::array<std::string, 5>& keys) {
    Stored out;
    for (size_t i = 0; i < out.size(); ++i) {
      if (!keys[i].empty()) out[i] = encrypt(Sites()[i], keys[i], Sites()[i].plain);
    }
    return out;
  }
  void store(const Stored& values) {
    auto c = connect(dbSection_);
    for (size_t i = 0; i < values.size(); ++i) {
      const EncryptedSite& s = Sites()[i];
      if (values[i].empty()) continue;
      exec(*c, fmt::format("INSERT INTO {} (id, {}) VALUES ({}, {})", s.table, s.column, c->Placeholder(1),
                           c->Placeholder(2)),
           {s.id, std::string_view(values[i])});
    }
    (void)c->Close();
  }

  // A short value of site s under key, as stored, that other opens as well
  // by chance: about one one-byte value in 256 does. None of notUnder opens
  // it, so that a third key of the test does not claim it now and then.
  static std::string shortUnderBoth(const EncryptedSite& s, const std::string& key, const std::string& other,
                                    const std::vector<std::string>& notUnder = {}) {
    auto opens = [&](const std::string& k, const std::string& v) {
      return (s.totp ? secretcrypto::DecryptTOTP(k, v) : secretcrypto::DecryptGitea(k, v)).has_value();
    };
    for (int i = 0; i < 1 << 16; ++i) {
      std::string v = encrypt({.totp = s.totp}, key, "x");
      if (opens(other, v) && std::ranges::none_of(notUnder, [&](const std::string& k) { return opens(k, v); })) {
        return s.field.empty() ? v : nlohmann::json{{s.field, v}}.dump();
      }
    }
    ADD_FAILURE() << "no short value opened under a second key";
    return "";
  }

  // The gate as an operation's body under the lock: its events, and into
  // found what it found when it passed.
  std::vector<Event> passGate(const keyGate& g, keyGateFindings* found = nullptr) {
    auto q = Start(core(), Context::Background(), {}, [&](Op& op) -> base::Result<std::string> {
      auto f = passKeyGate(op, g);
      if (!f) return f.error();
      if (found != nullptr) *found = std::move(*f);
      return std::string("gate passed");
    });
    return Drain(q);
  }

  // The kept keys, sorted.
  std::vector<std::string> kept() {
    auto k = store_->KeptKeys();
    EXPECT_TRUE(k) << k.error().Message();
    std::vector<std::string> out = k.value_or(std::vector<std::string>{});
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace hovrel::core
