#include "internal/runner/registration.hpp"

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/jsondepth.hpp"
#include "internal/base/regularfile.hpp"

namespace hovrel::runner {

namespace {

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
  // The file belongs to the runner account: a FIFO or an endless file put
  // in its place must not stall or flood a root process.
  auto data = base::ReadRegularFile(path);
  if (!data) {
    if (data.error().Errno() == ENOENT) return base::Fail(base::Error::FromErrno(ENOENT));
    return base::Failf("runner: reading {}: {}", path, data.error());
  }
  if (auto depth = base::CheckJSONDepth(*data); !depth) {
    return base::Failf("runner: parsing {}: {}", path, depth.error());
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*data);
  } catch (const nlohmann::json::parse_error& e) {
    std::string_view kind = e.byte > data->size() ? "unexpected end of JSON input" : "invalid JSON";
    return base::Failf("runner: parsing {}: {}", path,
                       base::Errorf("{} at {}", kind, position(*data, e.byte)));
  } catch (const nlohmann::json::out_of_range&) {
    // A number beyond a double: the parser gives up on the whole file.
    return base::Failf("runner: parsing {}: {}", path, base::Errorf("JSON number out of range"));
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
