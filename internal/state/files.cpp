/*
 * Checks snapshot names, copies one regular file, and puts copy failures into the store's words.
 * copyFile opens the source before it looks at the target, so an unreadable source fails with
 * nothing created. Its open and copy failures pass through copyError, which picks the source or
 * the target path by the step that failed. The name helpers work on text alone and ask the file
 * system nothing.
 */
#include "internal/state/files.hpp"

#include "internal/base/dir.hpp"

namespace hovrel::state::detail {

using base::CopyStep;
using base::Error;
using base::Fail;
using base::Failf;
using base::Ok;
using base::Status;
namespace fs = std::filesystem;

std::string baseName(std::string_view path) {
  // Tested before the slashes are stripped, because afterwards an empty view means the path was
  // all slashes: "" gives ".", "///" gives "/", "a/b//" gives "b".
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (auto i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::optional<std::string> cleanSnapshotName(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  while (!name.empty()) {
    auto i = name.find('/');
    std::string_view elem = name.substr(0, i);
    name = i == std::string_view::npos ? std::string_view{} : name.substr(i + 1);
    if (elem.empty() || elem == ".") continue;
    // Refused outright, not resolved: "a/../b" fails although it would stay inside, while "./a//b"
    // becomes "a/b".
    if (elem == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += elem;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Error copyError(const base::CopyFailure& f) {
  const std::string& src = f.Source.native();
  const std::string& dst = f.Target.native();
  switch (f.Step) {
    case CopyStep::Open:
      if (f.Err.Is(base::kNotRegularFile)) {
        return base::Errorf("state: copying {}: {}", src, base::Errorf("state: {} is not a regular file", src));
      }
      return base::Errorf("state: opening {}: {}", src, f.Err);
    case CopyStep::Create:
      return base::Errorf("state: creating {}: {}", dst, f.Err);
    case CopyStep::Copy:
      return base::Errorf("state: copying {}: {}", src, f.Err);
    case CopyStep::Close:
      return base::Errorf("state: closing {}: {}", dst, f.Err);
    case CopyStep::Mode:
      return base::Errorf("state: setting mode on {}: {}", dst, f.Err);
    default:
      return f.Err;
  }
}

Status copyFile(const fs::path& src, const fs::path& dst) {
  auto in = base::OpenRegularFile(src);
  if (!in) return Fail(copyError({CopyStep::Open, src, dst, in.error()}));
  auto to = base::Dir::OpenParent(dst);
  if (!to) {
    // Reworded from the errno so that the text names the whole target, not the part of the path
    // that failed to open.
    const int err = to.error().Errno();
    return Failf("state: creating {}: {}", dst.native(),
                 err != 0 ? Error::FromErrno(err, "open", dst.native()) : to.error());
  }
  if (auto c = base::CopyOpenedFile(*in, src, to->Parent, to->Name); !c) return Fail(copyError(c.error()));
  return Ok();
}

}  // namespace hovrel::state::detail
