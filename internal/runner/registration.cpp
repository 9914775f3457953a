#include "internal/runner/registration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace hovrel::runner {

namespace {

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(err, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Where a parse stopped, as line and column (both from 1) of the byte
// offset; the text around it is never quoted.
std::string position(const std::string& text, std::size_t byte) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("line {}, column {}", line, col);
}

}  // namespace

base::Result<std::string> ReadUUID(const std::string& workDir) {
  if (workDir.empty()) return base::Fail(base::Error::FromErrno(ENOENT));
  const std::string path = (std::filesystem::path(workDir) / kRegistrationFile).string();
  auto data = readFile(path);
  if (!data) {
    if (data.error().Errno() == ENOENT) return base::Fail(base::Error::FromErrno(ENOENT));
    return base::Failf("runner: reading {}: {}", path, data.error());
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*data);
  } catch (const nlohmann::json::parse_error& e) {
    std::string_view kind = e.byte > data->size() ? "unexpected end of JSON input" : "invalid JSON";
    return base::Failf("runner: parsing {}: {}", path,
                       base::Errorf("{} at {}", kind, position(*data, e.byte)));
  }
  if (!doc.is_object()) {
    return base::Failf("runner: parsing {}: {}", path,
                       base::Errorf("JSON {} where an object belongs", doc.type_name()));
  }
  std::string uuid;
  if (auto it = doc.find("uuid"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return base::Failf("runner: parsing {}: {}", path,
                         base::Errorf("JSON {} where the uuid string belongs", it->type_name()));
    }
    uuid = it->get<std::string>();
  }
  if (uuid.empty()) return base::Failf("runner: {} has no uuid field", path);
  return uuid;
}

}  // namespace hovrel::runner
