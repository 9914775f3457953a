/*
 * Scans JSON text once without parsing it and fails at the first bracket nested deeper than max;
 * brackets inside strings do not count.
 */
#include "internal/base/jsondepth.hpp"

namespace hovrel::base {

Status CheckJSONDepth(std::string_view text, std::size_t max) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > max) return Failf("JSON nested deeper than {} levels", max);
        break;
      case ']':
      case '}':
        // What follows the first value is left to the parser.
        if (depth == 0 || --depth == 0) return Ok();
        break;
      default:
        break;
    }
  }
  return Ok();
}

}  // namespace hovrel::base
