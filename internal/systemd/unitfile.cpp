#include "internal/systemd/unitfile.hpp"

#include "internal/base/atomicfile.hpp"

namespace hovrel::systemd {

namespace fs = std::filesystem;

base::Status AtomicWriteUnitFile(const fs::path& dir, const std::string& name,
                                 std::string_view content) {
  if (auto s = base::MkdirAll(dir, 0755); !s) {
    return base::Failf("systemd: creating {}: {}", dir.string(), s.error());
  }
  const fs::path target = dir / name;
  // A dot first keeps the temp file out of what systemd and its tools list.
  auto w = base::WriteFileAtomicSteps(target, content, 0644,
                                      {.fsyncFile = false, .fsyncDir = false, .tempPrefix = "." + name + "."});
  if (w) return base::Ok();
  const base::Error& err = w.error().err;
  switch (w.error().step) {
    case base::WriteStep::Create:
      return base::Failf("systemd: creating temp unit file: {}", err);
    case base::WriteStep::Mode:
      return base::Failf("systemd: setting unit file mode: {}", err);
    case base::WriteStep::Close:
      return base::Failf("systemd: closing temp unit file: {}", err);
    case base::WriteStep::Rename:
      return base::Failf("systemd: installing {}: {}", target.string(), err);
    default:  // Write; the file is neither chowned nor synced
      return base::Failf("systemd: writing unit content: {}", err);
  }
}

}  // namespace hovrel::systemd
