#include "internal/schemafetch/extract.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <archive.h>
#include <archive_entry.h>

namespace hovrel::schemafetch {
namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return base::Error(s != nullptr ? s : "unknown error");
}

bool isWanted(std::string_view name) {
  return name == kEntryPath ||
         (name.size() > kEntryPath.size() && name.ends_with(kEntryPath) &&
          name[name.size() - kEntryPath.size() - 1] == '/');
}

}  // namespace

base::Result<std::string> ExtractAppExampleINI(const std::string& path) {
  const std::string clean = std::filesystem::path(path).lexically_normal().string();
  Fd fd(::open(clean.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open", clean));

  // libarchive would quietly read bytes without a gzip header as they are.
  unsigned char magic[3] = {};
  if (::pread(fd.get(), magic, sizeof magic, 0) != sizeof magic || magic[0] != 0x1f || magic[1] != 0x8b ||
      magic[2] != 8) {
    return base::Failf("gzip: {}", base::Error("invalid header"));
  }

  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return base::Failf("tar: {}", base::Error("out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // An empty stream is a tar archive without entries, not an unknown format.
  archive_read_support_format_empty(a.get());
  // Opening already reads the first header to recognise the format.
  if (archive_read_open_fd(a.get(), fd.get(), 64 << 10) != ARCHIVE_OK) {
    return base::Failf("tar: {}", archiveError(a.get()));
  }

  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return base::Failf("schemafetch: entry {} not found in tarball", kEntryPath);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Failf("tar: {}", archiveError(a.get()));
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) name = archive_entry_pathname_utf8(entry);
    if (name != nullptr && isWanted(name)) break;
  }

  std::string out;
  char buf[64 << 10];
  while (out.size() < kMaxEntryBytes) {
    la_ssize_t n = archive_read_data(a.get(), buf, std::min(sizeof buf, kMaxEntryBytes - out.size()));
    if (n < 0) return base::Failf("reading entry: {}", archiveError(a.get()));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace hovrel::schemafetch
