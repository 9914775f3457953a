// hovrel_e2e_keygen DIR: makes the release-signing key of the end-to-end
// tests at build time. hovrel_e2e_bin builds in test-key.asc and
// test-key.fingerprint as its Gitea signing key; the sandbox's release host
// signs its releases with test-secret.asc. The key never expires, so the
// binary under test never goes looking for a fresher copy.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/testkit/pgp.hpp"

namespace {

void writeFile(const std::filesystem::path& path, const std::string& content) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("writing " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hovrel_e2e_keygen DIR\n");
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    auto key = hovrel::testkit::MakePgpKey({.userId = "hovrel end-to-end release signing <e2e@example.invalid>"});
    writeFile(dir / "test-secret.asc", key.armoredSecret);
    writeFile(dir / "test-key.fingerprint", key.fingerprint);
    // Last: the build treats this file as the sign that the set is complete.
    writeFile(dir / "test-key.asc", key.armoredPublic);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hovrel_e2e_keygen: %s\n", e.what());
    return 1;
  }
  return 0;
}
