#pragma once
// A JSON tree for rewriting members of Gitea's JSON columns without touching
// anything else: numbers keep their digits as written (a DOM that converts
// them to doubles would change big integers and "1.50"), objects keep the
// last of repeated keys and come out sorted by key, as Gitea writes them.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace hovrel::secretdb {

struct JSON {
  enum class Kind : unsigned char { Null, True, False, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;               // a number's digits or a string's characters
  std::vector<JSON> items;        // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, sorted, unique

  // The member's value; nullptr when absent or not an object.
  JSON* Member(std::string_view key);
};

base::Result<JSON> ParseJSON(std::string_view text);
// Compact, members in ascending byte order of their keys.
std::string SerializeJSON(const JSON& v);

}  // namespace hovrel::secretdb
