#pragma once
// The pieces of the held-directory layer that its tree operations and its
// tests share; outside internal/base only tests include this, to swap a
// directory while a tree is walked (SetTreeHookForTesting).

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/dir.hpp"

namespace hovrel::base {

struct DirAccess {
  static Dir Make(Fd fd, std::filesystem::path path, bool rootOnly) {
    return Dir(std::move(fd), std::move(path), rootOnly);
  }
};

namespace detail {

// Writable by nobody but root, and root's.
inline bool RootOnly(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens name in dirfd as a directory, never following a link; a link there
// fails with ELOOP (the kernel alone would say ENOTDIR). The descriptor, or
// -1 with errno set.
int OpenDirNoFollow(int dirfd, const std::string& name);

// The directory that holds name below d, and name's last component; only
// the components before it are resolved. op and shown word the errors.
Result<DirEntry> ResolveEntry(const Dir& d, std::string_view name, std::string_view op,
                              const std::filesystem::path& shown);

// The text of the link name in dirfd; shown names it in errors.
Result<std::string> ReadLinkAt(int dirfd, const std::string& name, const std::filesystem::path& shown);

// Opens the regular file name in dirfd for reading: no link followed, no
// wait on a FIFO, and one with several links refused unless the directory
// is root's alone (rootOnly); shown names it in errors.
Result<OpenedFile> OpenRegularAt(int dirfd, const std::string& name, bool rootOnly,
                                 const std::filesystem::path& shown);

// The entries of an open directory, "." and ".." left out, sorted by name;
// shown names it in errors.
Result<std::vector<std::string>> ListNames(int dirfd, const std::filesystem::path& shown);

// The name of a temporary file beside base: opts.tempName, or the prefix
// (base + ".tmp-" unless given) and a random part.
std::string TempName(const std::string& base, const AtomicWriteOptions& opts);

// Called with the path of each directory that CopyTree or RemoveTree has
// just listed, before its entries are handled, so that a test can swap one
// of them; an empty function removes the hook.
void SetTreeHookForTesting(std::function<void(const std::filesystem::path&)> hook);

// Called with the path of the temporary file of Dir::WriteFile once it is
// written and closed, right before it takes its name, so that a test can
// swap it; an empty function removes the hook.
void SetWriteHookForTesting(std::function<void(const std::filesystem::path&)> hook);

// A Dir that counts as root's alone whatever its owner, so that the tests
// can show which links are followed from within a temporary directory.
Dir TrustForTesting(Dir d);

}  // namespace detail
}  // namespace hovrel::base
