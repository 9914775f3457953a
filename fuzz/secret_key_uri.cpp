// [security] SECRET_KEY_URI and the file it names. The first line of the
// input is the URI (empty: the scratch file), the rest the file's content.
#include "fuzz/fuzz.hpp"
#include "internal/config/document.hpp"
#include "internal/core/secrets/keysource.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  const auto [uri, content] = hovrel::fuzz::SplitLine(hovrel::fuzz::Bytes(data, size));
  hovrel::fuzz::Scratch dir;
  const std::string path = dir.Write("secret_key", content);
  hovrel::config::Document doc;
  if (!doc.Set("security", "SECRET_KEY_URI", uri.empty() ? "file://" + path : std::string(uri))) return 0;
  (void)hovrel::core::loadGiteaSecretResolved(doc, "security", "SECRET_KEY_URI", "SECRET_KEY");
  return 0;
}
