#include "internal/download/contentcheck.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/base/cryptoapi.hpp"
#include "internal/download/signature.hpp"

namespace hovrel::download {
namespace {

// About 512 KiB in flight at curl's usual 16 KiB writes.
constexpr std::size_t kQueuedPieces = 32;

base::Result<const base::CryptoApi*> libcrypto() { return base::Crypto(); }

class Sha256 {
 public:
  static base::Result<Sha256> New() {
    auto lib = libcrypto();
    if (!lib) return base::Failf("sha256: {}", lib.error());
    EVP_MD_CTX* ctx = (*lib)->EVP_MD_CTX_new();
    if (ctx == nullptr) return base::Failf("sha256: out of memory");
    return Sha256(**lib, ctx);
  }
  ~Sha256() {
    if (ctx_ != nullptr) lib_->EVP_MD_CTX_free(ctx_);
  }
  Sha256(Sha256&& o) noexcept : lib_(o.lib_), ctx_(std::exchange(o.ctx_, nullptr)) {}
  Sha256& operator=(Sha256&&) = delete;

  void Reset() { lib_->EVP_DigestInit_ex(ctx_, lib_->EVP_sha256(), nullptr); }
  void Update(std::string_view data) { lib_->EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    lib_->EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
    return out;
  }

 private:
  Sha256(const base::CryptoApi& lib, EVP_MD_CTX* ctx) : lib_(&lib), ctx_(ctx) {}

  const base::CryptoApi* lib_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

ContentCheck::ContentCheck(bool digest, std::string signature, std::vector<std::string> publicKeys)
    : digest_(digest), signature_(std::move(signature)), publicKeys_(std::move(publicKeys)) {
  auto [tx, rx] = base::MakeQueue<Item>(kQueuedPieces);
  tx_ = std::move(tx);
  thread_ = std::thread([this, rx = std::move(rx)]() mutable { run(std::move(rx)); });
}

ContentCheck::~ContentCheck() {
  tx_.Close();
  if (thread_.joinable()) thread_.join();
}

void ContentCheck::Append(std::string_view data) {
  if (!data.empty()) tx_.Send(Item{Item::Kind::Data, std::string(data)});
}

void ContentCheck::Restart() { tx_.Send(Item{Item::Kind::Restart, {}}); }

CheckResult ContentCheck::Finish() {
  tx_.Send(Item{Item::Kind::End, {}});
  tx_.Close();
  thread_.join();
  return std::move(result_);
}

void ContentCheck::run(base::Receiver<Item> rx) {
  // Without a digest to take, the content still has to be drained.
  std::optional<Sha256> sha;
  if (digest_) {
    auto made = Sha256::New();
    if (made) {
      sha.emplace(std::move(*made));
    } else {
      result_.digest = base::Fail(made.error());
    }
  }
  enum class Next { More, Restarted, Ended, Abandoned };
  for (;;) {  // one pass per start from byte zero
    if (sha) sha->Reset();
    std::string piece;
    std::size_t used = 0;
    Next state = Next::More;
    // Takes the next item; Data is hashed as it goes by.
    auto pull = [&] {
      auto item = rx.Recv();
      if (!item) {
        state = Next::Abandoned;
      } else if (item->kind == Item::Kind::Restart) {
        state = Next::Restarted;
      } else if (item->kind == Item::Kind::End) {
        state = Next::Ended;
      } else {
        if (sha) sha->Update(item->data);
        piece = std::move(item->data);
        used = 0;
      }
    };
    ContentReader read = [&](char* buf, std::size_t len, std::size_t* got) {
      while (used == piece.size() && state == Next::More) pull();
      if (used < piece.size()) {
        std::size_t n = std::min(len, piece.size() - used);
        std::memcpy(buf, piece.data() + used, n);
        used += n;
        *got = n;
        return true;
      }
      *got = 0;
      return state == Next::Ended;
    };

    base::Status signature = base::Ok();
    if (!signature_.empty()) {
      signature = VerifyDetachedSignature(read, signature_, publicKeys_);
      if (signature && state != Next::Ended) {
        signature = base::Failf("gpg signature verification failed: the check ended before the content");
      }
    }
    // Whatever the signature check did not read still counts for the digest.
    while (state == Next::More) pull();
    if (state == Next::Abandoned) return;
    if (state == Next::Restarted) continue;
    result_.signature = std::move(signature);
    if (sha) result_.sha256 = sha->Hex();
    return;
  }
}

}  // namespace hovrel::download
