// Gitea's app.ini, which the service account may be able to edit, and the
// database settings read from it.
#include "fuzz/fuzz.hpp"
#include "internal/config/document.hpp"
#include "internal/gitea/secretdb/dbconfig.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  const auto text = hovrel::fuzz::Bytes(data, size);
  // ParseBytes is config::ini::Read and Bytes is config::ini::Write: calling
  // those as well would read and write every input twice, and spend twice the
  // time on an input that stalls them.
  auto doc = hovrel::config::ParseBytes(text);
  if (!doc) return 0;
  for (const auto& section : doc->Sections()) {
    for (const auto& key : doc->Keys(section)) (void)doc->Value(section, key);
  }
  (void)doc->Bytes();
  (void)hovrel::secretdb::loadDBConfig(*doc);
  return 0;
}
