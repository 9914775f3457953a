/*
 * Each step runs openssl as a separate process, fed on standard input and read from standard
 * output, and the first step to fail ends the call with its error. A value is built from the
 * inside out: digest the key, base64 the plaintext, encrypt that, put the IV in front, encode the
 * whole. Reading the IV back undoes only the outer encoding, so it needs no key. Callers get the
 * tool from FindOpenssl and use it only when Path is set.
 */
#include "internal/testkit/opensslcli.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/process.hpp"
#include "internal/testkit/ci.hpp"

namespace hovrel::testkit {
namespace {

constexpr std::size_t kIVBytes = 16;

// `openssl args...` with input on its standard input: what it wrote to its
// standard output.
base::Result<std::string> run(const OpensslTool& tool, std::vector<std::string> args, std::string_view input) {
  base::Command cmd{.name = tool.Path, .args = args, .stdinData = std::string(input)};
  auto r = base::Run(base::Context::Background(), cmd);
  if (!r.status) {
    return base::Failf("openssl {}: {}: {}", fmt::join(args, " "), r.status.error(), r.output.err);
  }
  return r.output.out;
}

// Unsigned bytes format as 0 to 255, always two digits: byte 10 gives "0a".
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length also keeps text[i + 1] below in range; empty text decodes to an empty string.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives 4 * 16 + 15 = 79.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

OpensslTool FindOpenssl() {
  OpensslTool t;
  if (auto path = base::LookPath("openssl")) {
    t.Path = *path;
    return t;
  }
  t.Problem = "the openssl command-line tool is not installed (scripts/setup installs it)";
  t.Fatal = UnderCI();
  return t;
}

base::Result<std::string> OpensslGiteaValue(const OpensslTool& tool, GiteaScheme scheme, std::string_view key,
                                            std::string_view iv, std::string_view plaintext) {
  if (iv.size() != kIVBytes) return base::Failf("the IV has {} bytes, not {}", iv.size(), kIVBytes);
  const bool generic = scheme == GiteaScheme::Generic;
  // Raw digest bytes serve as the cipher key: 32 from SHA-256 for AES-256, 16 from MD5 for
  // AES-128.
  auto digest = run(tool, {"dgst", generic ? "-sha256" : "-md5", "-binary"}, key);
  if (!digest) return base::Fail(digest.error());
  // -A keeps the base64 on one line; line breaks would be encrypted along with it.
  auto inner = run(tool, {"base64", "-A"}, plaintext);
  if (!inner) return base::Fail(inner.error());
  auto cipher = run(tool, {"enc", generic ? "-aes-256-cfb" : "-aes-128-cfb", "-K", hex(*digest), "-iv", hex(iv)},
                    *inner);
  if (!cipher) return base::Fail(cipher.error());
  const std::string raw = std::string(iv) + *cipher;
  if (generic) return hex(raw);
  return run(tool, {"base64", "-A"}, raw);
}

base::Result<std::string> OpensslGiteaIV(const OpensslTool& tool, GiteaScheme scheme, std::string_view stored) {
  std::optional<std::string> raw;
  if (scheme == GiteaScheme::Generic) {
    raw = unhex(stored);
  } else if (auto decoded = run(tool, {"base64", "-d", "-A"}, stored)) {
    raw = *decoded;
  }
  // A failed decode leaves raw unset, so undecodable and too short values end in the same error.
  if (!raw || raw->size() < kIVBytes) return base::Failf("no IV at the start of \"{}\"", stored);
  return raw->substr(0, kIVBytes);
}

}  // namespace hovrel::testkit
