#include "internal/core/selfupdate/savedcopy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/cryptoapi.hpp"
#include "internal/base/durable.hpp"
#include "internal/download/small.hpp"

namespace hovrel::core {
namespace {

// A checksum file is one line; anything much longer is not one.
constexpr std::size_t kMaxChecksumFile = 4096;

std::filesystem::path checksumPath(const std::filesystem::path& copy) {
  return std::filesystem::path(copy.native() + ".sha256");
}

// SHA-256 through libcrypto; every step is checked, since a step that fails
// silently would leave a digest that matches nothing, or anything.
class Sha256Digest {
 public:
  static base::Result<Sha256Digest> New() {
    auto lib = base::Crypto();
    if (!lib) return base::Failf("sha256: {}", lib.error());
    Sha256Digest h(**lib);
    if (h.ctx_ == nullptr) return base::Failf("sha256: out of memory");
    if (h.lib_->EVP_DigestInit_ex(h.ctx_, h.lib_->EVP_sha256(), nullptr) != 1) {
      return base::Failf("sha256: initialising the digest failed");
    }
    return h;
  }
  Sha256Digest(Sha256Digest&& o) noexcept : lib_(o.lib_), ctx_(std::exchange(o.ctx_, nullptr)) {}
  Sha256Digest& operator=(Sha256Digest&&) = delete;
  ~Sha256Digest() {
    if (ctx_ != nullptr) lib_->EVP_MD_CTX_free(ctx_);
  }

  base::Status Update(std::string_view data) {
    if (lib_->EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) return base::Failf("sha256: hashing failed");
    return base::Ok();
  }
  base::Result<std::string> Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (lib_->EVP_DigestFinal_ex(ctx_, md.data(), &len) != 1 || len != 32) {
      return base::Failf("sha256: finishing the digest failed");
    }
    std::string out;
    for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
    return out;
  }

 private:
  explicit Sha256Digest(const base::CryptoApi& lib) : lib_(&lib), ctx_(lib.EVP_MD_CTX_new()) {}
  const base::CryptoApi* lib_;
  EVP_MD_CTX* ctx_;
};

base::Result<std::string> digestOf(std::string_view content) {
  auto h = Sha256Digest::New();
  if (!h) return h.error();
  if (auto s = h->Update(content); !s) return s.error();
  return h->Hex();
}

// The digest of the open file, read from its start, then the file synced.
base::Result<std::string> digestAndSync(int fd, const std::filesystem::path& path) {
  auto h = Sha256Digest::New();
  if (!h) return h.error();
  std::array<char, 64 << 10> buf{};
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read", path.native()));
    if (n == 0) break;
    if (auto s = h->Update(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s) return s.error();
  }
  if (int err = base::SyncFd(fd); err != 0) return base::Fail(base::Error::FromErrno(err, "fsync", path.native()));
  return h->Hex();
}

}  // namespace

base::Status keepSavedCopy(const std::filesystem::path& copy, const std::filesystem::path& stateDir) {
  int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", copy.native()));
  auto digest = digestAndSync(fd, copy);
  ::close(fd);
  if (!digest) return digest.error();
  const std::string line = fmt::format("{}  {}\n", *digest, copy.filename().native());
  if (auto s = base::WriteFileAtomic(checksumPath(copy), line, 0644); !s) return s;
  // The snapshot directory is new, and so may be "backups" above it: each
  // name on the way down must be on disk for the copy to be found again.
  std::filesystem::path top = stateDir.lexically_normal();
  if (!top.has_filename()) top = top.parent_path();
  for (std::filesystem::path dir = copy.parent_path().lexically_normal(); !dir.empty(); dir = dir.parent_path()) {
    if (auto s = base::SyncPath(dir); !s) return s;
    if (dir == top || dir == dir.parent_path()) break;
  }
  return base::Ok();
}

base::Status checkSavedCopy(const std::filesystem::path& copy, std::string_view content) {
  const std::filesystem::path sumPath = checksumPath(copy);
  auto cannot = [&](const base::Error& why) {
    return base::Failf("core: checking the saved binary {} against its recorded checksum: {}", copy.native(), why);
  };
  auto recorded = base::ReadFile(sumPath, kMaxChecksumFile);
  if (!recorded) {
    // Older versions kept no checksum; their copies get the checks they
    // always had.
    if (recorded.error().IsNotFound()) return base::Ok();
    return cannot(recorded.error());
  }
  auto got = digestOf(content);
  if (!got) return cannot(got.error());
  auto want = download::ParseSHA256(*recorded);
  std::string wantLower = want ? *want : std::string();
  for (char& ch : wantLower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (wantLower != *got) {
    return base::Failf("core: the saved binary {} does not match its recorded checksum — nothing changed",
                       copy.native());
  }
  return base::Ok();
}

}  // namespace hovrel::core
