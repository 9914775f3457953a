#include "internal/core/selfupdate/savedcopy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/sha256.hpp"
#include "internal/base/durable.hpp"
#include "internal/download/small.hpp"

namespace hovrel::core {
namespace {

// A checksum file is one line; anything much longer is not one.
constexpr std::size_t kMaxChecksumFile = 4096;

std::filesystem::path checksumPath(const std::filesystem::path& copy) {
  return std::filesystem::path(copy.native() + ".sha256");
}

base::Result<std::string> digestOf(std::string_view content) { return base::Sha256Hex(content); }

// The digest of the open file, read from its start, then the file synced.
base::Result<std::string> digestAndSync(int fd, const std::filesystem::path& path) {
  auto h = base::Sha256Digest::New();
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
