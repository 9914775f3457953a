/*
 * Pulls one text file out of a gzip-compressed tarball as a stream, without unpacking anything to
 * disk. The file is opened and its gzip header checked first; then libarchive's function table is
 * bound, once per process, and shared by later calls. Entry headers are walked until a name
 * matches, and that entry's data is copied into a string. Prefixes such as "gzip:" and "tar:" tell
 * which stage failed.
 */
#include "internal/schemafetch/extract.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <archive.h>
#include <archive_entry.h>

#include "internal/base/dynlib.hpp"
#include "internal/base/fd.hpp"

namespace hovrel::schemafetch {
namespace {

// libarchive, opened on first use (see internal/base/dynlib.hpp): only
// fetching the configuration schema reads a tarball, and the library drags in
// compressors, ACLs, XML and ICU.
#define HOVREL_ARCHIVE_FUNCTIONS(X)                                                            \
  X(archive_read_new) X(archive_read_free) X(archive_read_support_filter_gzip)                \
  X(archive_read_support_format_tar) X(archive_read_support_format_empty)                     \
  X(archive_read_open_fd) X(archive_read_next_header) X(archive_read_data)                    \
  X(archive_entry_pathname) X(archive_entry_pathname_utf8) X(archive_error_string)

struct ArchiveApi {
#define HOVREL_ARCHIVE_FIELD(name) decltype(::name)* name = nullptr;
  HOVREL_ARCHIVE_FUNCTIONS(HOVREL_ARCHIVE_FIELD)
#undef HOVREL_ARCHIVE_FIELD
};

// The library handle is static because the copied pointers must outlive this call. The first
// symbol that fails to bind gives an error instead of a partial table.
base::Result<ArchiveApi> bindArchive() {
  static const base::DynLib lib({HOVREL_ARCHIVE_SONAME});
  ArchiveApi api;
#define HOVREL_ARCHIVE_BIND(name) \
  if (auto st = lib.Bind(api.name, #name); !st) return base::Fail(st.error());
  HOVREL_ARCHIVE_FUNCTIONS(HOVREL_ARCHIVE_BIND)
#undef HOVREL_ARCHIVE_BIND
  return api;
}

// A failed binding is kept as well: later calls return the same error without trying again.
base::Result<const ArchiveApi*> libarchive() {
  static const base::Result<ArchiveApi> api = bindArchive();
  if (!api) return base::Fail(api.error());
  return &*api;
}

struct ArchiveDeleter {
  const ArchiveApi* lib;
  void operator()(archive* a) const { lib->archive_read_free(a); }
};

base::Error archiveError(const ArchiveApi& lib, archive* a) {
  const char* s = lib.archive_error_string(a);
  return base::Error(s != nullptr ? s : "unknown error");
}

// The character before the suffix must be a slash: in "a/custom/conf/app.example.ini", 29 long
// with a suffix of 27, that is index 1. "xcustom/conf/app.example.ini" has an x there and is
// refused.
bool isWanted(std::string_view name) {
  return name == kEntryPath ||
         (name.size() > kEntryPath.size() && name.ends_with(kEntryPath) &&
          name[name.size() - kEntryPath.size() - 1] == '/');
}

}  // namespace

base::Result<std::string> ExtractAppExampleINI(const std::string& path) {
  const std::string clean = std::filesystem::path(path).lexically_normal().string();
  base::Fd fd(::open(clean.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::Error::FromErrno(errno, "open", clean));

  // libarchive would quietly read bytes without a gzip header as they are.
  unsigned char magic[3] = {};
  // pread leaves the file offset at 0, so libarchive still starts at the first byte. A file under
  // three bytes fails here too.
  if (::pread(fd.Get(), magic, sizeof magic, 0) != sizeof magic || magic[0] != 0x1f || magic[1] != 0x8b ||
      magic[2] != 8) {
    return base::Failf("gzip: {}", base::Error("invalid header"));
  }

  auto loaded = libarchive();
  if (!loaded) return base::Failf("tar: {}", loaded.error());
  const ArchiveApi& lib = **loaded;
  // Declared after fd and so destroyed first, while the descriptor is still open.
  std::unique_ptr<archive, ArchiveDeleter> a(lib.archive_read_new(), ArchiveDeleter{&lib});
  if (!a) return base::Failf("tar: {}", base::Error("out of memory"));
  lib.archive_read_support_filter_gzip(a.get());
  lib.archive_read_support_format_tar(a.get());
  // An empty stream is a tar archive without entries, not an unknown format.
  lib.archive_read_support_format_empty(a.get());
  // Opening already reads the first header to recognise the format.
  if (lib.archive_read_open_fd(a.get(), fd.Get(), 64 << 10) != ARCHIVE_OK) {
    return base::Failf("tar: {}", archiveError(lib, a.get()));
  }

  archive_entry* entry = nullptr;
  for (;;) {
    int r = lib.archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return base::Failf("schemafetch: entry {} not found in tarball", kEntryPath);
    // A warning still leaves a usable entry; any other status ends the walk.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Failf("tar: {}", archiveError(lib, a.get()));
    const char* name = lib.archive_entry_pathname(entry);
    // The plain name can be null when the current locale cannot express it; an entry with neither
    // form is skipped.
    if (name == nullptr) name = lib.archive_entry_pathname_utf8(entry);
    if (name != nullptr && isWanted(name)) break;
  }

  std::string out;
  char buf[64 << 10];
  // Each read asks for no more than the room left, so out cannot pass the cap of 4 MiB. Reaching
  // it is success, not an error.
  while (out.size() < kMaxEntryBytes) {
    la_ssize_t n = lib.archive_read_data(a.get(), buf, std::min(sizeof buf, kMaxEntryBytes - out.size()));
    if (n < 0) return base::Failf("reading entry: {}", archiveError(lib, a.get()));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace hovrel::schemafetch
