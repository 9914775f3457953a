#include "internal/hostprobe/hostprobe.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "internal/base/cryptoapi.hpp"
#include "internal/base/http.hpp"
#include "internal/service/detect.hpp"

namespace hovrel::hostprobe {

namespace {

constexpr auto kHTTPSTimeout = std::chrono::seconds(10);
// A CA bundle is a few hundred KiB; anything far larger is not one.
constexpr std::uintmax_t kMaxBundleBytes = 16 << 20;

bool holdsCertificate(const std::string& pem) {
  auto lib = base::Crypto();
  if (!lib) return false;  // no libcrypto: the caller falls back to the system's roots
  const base::CryptoApi& c = **lib;
  std::unique_ptr<BIO, decltype(c.BIO_free)> bio(
      c.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), c.BIO_free);
  if (!bio) return false;
  // Blocks of other kinds (keys, CRLs) and broken certificate blocks are
  // passed over, as a PEM pool builder does.
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (c.PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    bool ok = false;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509* cert = c.d2i_X509(nullptr, &p, len);
      ok = cert != nullptr;
      c.X509_free(cert);
    }
    c.CRYPTO_free(name, OPENSSL_FILE, OPENSSL_LINE);
    c.CRYPTO_free(header, OPENSSL_FILE, OPENSSL_LINE);
    c.CRYPTO_free(data, OPENSSL_FILE, OPENSSL_LINE);
    if (ok) return true;
  }
  return false;
}

// The first bundle that can be read and holds a certificate, as PEM text;
// nullopt sends the caller to the system's roots. Read at every call so a
// bundle installed while the process runs counts at once.
std::optional<std::string> freshCertPool(const std::vector<std::string>& bundles) {
  for (const auto& path : bundles) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxBundleBytes) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    if (holdsCertificate(pem)) return pem;
  }
  return std::nullopt;
}

}  // namespace

uint64_t WholeGiB(uint64_t blocks, uint64_t blockSize) {
  // 128 bits: a huge file system must not wrap around to a small number.
  unsigned __int128 bytes = static_cast<unsigned __int128>(blocks) * blockSize;
  return static_cast<uint64_t>(bytes >> 30);
}

base::Result<uint64_t> StatfsGiB(const std::string& path) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::Error::FromErrno(errno));
  return WholeGiB(static_cast<uint64_t>(st.f_bavail), static_cast<uint64_t>(st.f_bsize));
}

base::Result<uint64_t> Real::DiskFreeGB(const std::string& path) { return StatfsGiB(path); }

int Real::EffectiveUID() { return static_cast<int>(::geteuid()); }

base::Status Real::HTTPSReachable(const base::Context& ctx, const std::string& url) {
  base::HttpClientOptions o;
  o.timeout = kHTTPSTimeout;
  o.noProxy = true;
  if (auto pem = freshCertPool(opts_.CABundles)) o.caPEM = std::move(*pem);
  base::HttpClient client(std::move(o));
  auto resp = client.Stream(ctx, base::HttpRequest{.method = "HEAD", .url = url},
                            [](std::string_view) { return true; });
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

bool Real::SystemdPresent() {
  struct stat st {};
  return ::stat((opts_.Root / "run/systemd/system").c_str(), &st) == 0;
}

base::Result<service::Kind> Real::InitSystem() { return service::DetectAt(opts_.Root); }

}  // namespace hovrel::hostprobe
