/*
 * Looks up a release digest in a checksum list and puts executables in place by rename. swapBinary
 * works on a download that already exists, while restoreBinary chains readSnapshot,
 * StagedBinary::Write and Install, so an unreadable copy is reported before anything is created
 * beside the target. Both routes set the mode and sync the content first, rename second and sync
 * the directory last. A StagedBinary owns its temporary file through a non-empty path_, and its
 * destructor deletes whatever is still owned.
 */
#include "internal/core/selfupdate/binary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/durable.hpp"

namespace hovrel::core {
namespace {

// A checksum list is a few lines; one line beyond this is no checksum list.
constexpr std::size_t kMaxChecksumLine = 64 * 1024;

// A fixed set, so the result does not vary with the locale, and a negative char is no problem as
// it would be for std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits on runs of blanks. The views point into line, so they are valid only as long as the text
// behind it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // Trailing blanks end the scan with i equal to start, so no empty field is added: "ab  f "
    // gives "ab" and "f", not three fields.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A bare name such as "hovrel" has an empty parent; "." keeps a path built from it in the working
// directory instead of at the root.
std::string dirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

base::Result<std::string> checksumFor(std::string_view list, std::string_view name) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t nl = list.find('\n', pos);
    std::string_view line = list.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline is still read; pos then equals the list's size and ends the
    // loop.
    pos = nl == std::string_view::npos ? list.size() : nl + 1;
    if (line.size() > kMaxChecksumLine) {
      return base::Failf("reading checksums.txt: {}", base::Errorf("token too long"));
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto f = fields(line);
    if (f.size() != 2) continue;
    std::string_view file = f[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    // The "*" has to go first, since it stands before the whole path: "*dist/hovrel" becomes
    // "dist/hovrel", then "hovrel". As only the last element is compared, a name containing a
    // slash never matches.
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (file != name || f[0].size() != 64) continue;
    return std::string(f[0]);
  }
  return base::Failf("no checksum for {} in checksums.txt", name);
}

base::Status swapBinary(const std::string& downloaded, const std::string& executable, bool& swapped) {
  swapped = false;
  // The downloader leaves its file 0600 and unsynced; both are settled
  // before the rename, so the name never points at a file root cannot run or
  // one a crash could leave half written.
  if (::chmod(downloaded.c_str(), 0755) != 0) {
    return base::Failf("setting the binary mode: {}", base::Error::FromErrno(errno, "chmod", downloaded));
  }
  if (auto s = base::SyncPath(downloaded); !s) return base::Failf("syncing the new binary: {}", s.error());
  if (base::Rename(downloaded, executable) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "rename", downloaded + " " + executable));
  }
  // Set before the directory sync, so an error from that sync comes back with swapped true: the
  // new executable already has the name and there is something to undo.
  swapped = true;
  const std::string dir = dirOf(executable);
  if (auto s = base::SyncPath(dir); !s) {
    return base::Failf("syncing {}: {}", dir, s.error());
  }
  return base::Ok();
}

base::Result<std::string> readSnapshot(const std::string& saved) {
  auto content = base::ReadFile(saved);
  if (!content) return base::Failf("reading the snapshot {}: {}", saved, content.error());
  return content;
}

base::Result<StagedBinary> StagedBinary::Write(std::string_view content, const std::string& target) {
  // Created in the target's own directory so that the later rename stays within one directory.
  // mkostemp overwrites the X's in this string, which afterwards holds the real name.
  std::string tmpl = dirOf(target) + "/hovrel-rollback-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::Failf("creating a rollback temp file: {}", base::Error::FromErrno(errno, "open", tmpl));
  }
  // Owned from here: any failure below removes the file.
  StagedBinary staged(tmpl, target);
  const std::string& tmp = staged.path_;
  auto fail = [](std::string_view what, base::Error cause) { return base::Failf("{}: {}", what, cause); };

  std::string_view rest = content;
  while (!rest.empty()) {
    // write may take only part of the data: if it accepts 4 of 10 bytes, the next pass offers the
    // remaining 6. An interrupted call is repeated with nothing consumed.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return fail("writing the rollback temp file", base::Error::FromErrno(err, "write", tmp));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The rename replaces the executable; its content must be on disk first,
  // or a crash could leave the host with an empty hovrel.
  if (int err = base::SyncFd(fd); err != 0) {
    ::close(fd);
    return fail("syncing the rollback temp file", base::Error::FromErrno(err, "fsync", tmp));
  }
  // The descriptor must be closed before anyone runs the staged file; Linux refuses to execute a
  // file that is open for writing.
  if (::close(fd) != 0) {
    return fail("closing the rollback temp file", base::Error::FromErrno(errno, "close", tmp));
  }
  // mkostemp creates the file without execute permission.
  if (::chmod(tmp.c_str(), 0755) != 0) {
    return fail("setting the rollback binary mode", base::Error::FromErrno(errno, "chmod", tmp));
  }
  return staged;
}

// The source's path is emptied explicitly, as a moved-from string has no guaranteed value.
// Otherwise the local object in Write could delete the file its returned successor owns.
StagedBinary::StagedBinary(StagedBinary&& other) noexcept
    : path_(std::exchange(other.path_, {})), target_(std::move(other.target_)) {}

StagedBinary::~StagedBinary() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Status StagedBinary::Install() {
  if (base::Rename(path_, target_) != 0) {
    return base::Failf("swapping in the rollback binary: {}",
                       base::Error::FromErrno(errno, "rename", path_ + " " + target_));
  }
  // Given up as soon as the rename succeeds, since the temporary name is gone. A failed rename
  // keeps path_, and the destructor then removes the file.
  path_.clear();
  // The saved executable is back only once the rename is on the disk too.
  if (auto s = base::SyncPath(dirOf(target_)); !s) return base::Failf("swapping in the rollback binary: {}", s.error());
  return base::Ok();
}

base::Status restoreBinary(const std::string& saved, const std::string& target) {
  auto content = readSnapshot(saved);
  if (!content) return base::Fail(content.error());
  auto staged = StagedBinary::Write(*content, target);
  if (!staged) return base::Fail(staged.error());
  return staged->Install();
}

}  // namespace hovrel::core
