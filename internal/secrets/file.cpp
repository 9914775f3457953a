#include "internal/secrets/file.hpp"

#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"

namespace hovrel::secrets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader =
    "; hovrel-managed secrets \u2014 do NOT commit this file\n"
    "; rotate with `hovrel secrets rotate <TYPE>`\n"
    "\n"
    "[secrets]\n";

base::Result<Secrets> parse(std::string_view text) {
  Secrets s;
  bool inSection = false;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    std::string line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with(';') || line.starts_with('#')) continue;
    if (line.starts_with('[') && line.ends_with(']')) {
      inSection = line == "[secrets]";
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      // The line is not echoed: it may well be a secret that lost its key.
      return base::Failf("secrets: line {}: expected KEY = VALUE", lineNo);
    }
    std::string key = base::TrimSpace(std::string_view(line).substr(0, eq));
    s = s.Set(key, base::TrimSpace(std::string_view(line).substr(eq + 1)));
  }
  return s;
}

std::string render(const Secrets& s) {
  std::string out(kHeader);
  for (const auto& key : AllKeys()) out += fmt::format("{} = {}\n", key, s.Get(key));
  return out;
}

}  // namespace

base::Result<Secrets> Read(const fs::path& path) {
  auto text = base::ReadRegularFile(path);
  if (!text) {
    if (text.error().IsNotFound()) return base::Failf("secrets: {}: {}", path.string(), text.error());
    return base::Failf("secrets: reading {}: {}", path.string(), text.error());
  }
  return parse(*text);
}

namespace {

base::Status write(const fs::path& path, const Secrets& s, const base::AtomicWriteOptions& opts) {
  for (const auto& key : AllKeys()) {
    if (s.Get(key).find_first_of("\r\n") != std::string::npos) {
      return base::Failf("secrets: {} holds a line break, which the secrets file cannot store",
                         key);
    }
  }
  // The directory is git's once Gitea is installed: it is held by its
  // descriptor, and what is missing of it is made with exactly 0750.
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto held = base::Dir::OpenOrCreate(dir, {.Mode = 0750});
  if (!held) return base::Failf("secrets: creating {}: {}", dir.string(), held.error());
  if (auto st = held->WriteFile(path.filename().string(), render(s), 0640, opts); !st) {
    return base::Failf("secrets: writing {}: {}", path.string(), st.error());
  }
  return base::Ok();
}

}  // namespace

base::Status Write(const fs::path& path, const Secrets& s) {
  // The directory sync makes the rename itself survive a power cut: a SECRET_KEY
  // rotation re-encrypts the database right after writing the new key here.
  base::AtomicWriteOptions opts;
  opts.fsyncDir = true;
  return write(path, s, opts);
}

base::Status Write(const fs::path& path, const Secrets& s, uid_t uid, gid_t gid) {
  base::AtomicWriteOptions opts;
  opts.fsyncDir = true;
  opts.uid = uid;
  opts.gid = gid;
  return write(path, s, opts);
}

}  // namespace hovrel::secrets
