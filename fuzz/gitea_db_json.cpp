// A JSON column of Gitea's database whose members are rewritten.
#include "fuzz/fuzz.hpp"
#include "internal/gitea/secretdb/json.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  auto doc = hovrel::secretdb::ParseJSON(hovrel::fuzz::Bytes(data, size));
  if (!doc) return 0;
  (void)doc->Member("secret");
  (void)hovrel::secretdb::ParseJSON(hovrel::secretdb::SerializeJSON(*doc));
  return 0;
}
