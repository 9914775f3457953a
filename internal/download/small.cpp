/*
 * Turns a URL into the file's text by way of a temporary file, and checksum text into its digest
 * field.
 */
#include "internal/download/small.hpp"

#include <unistd.h>

#include "internal/base/atomicfile.hpp"

namespace hovrel::download {

base::Result<std::string> FetchSmall(Fetcher& fetcher, const base::Context& ctx, const std::string& url) {
  auto path = fetcher.Fetch(ctx, url, FetchOpts{});
  if (!path) return base::Fail(path.error());
  auto content = base::ReadFile(*path, kMaxSmallFileBytes);
  // A leftover in the temporary directory would harm nothing; the result
  // stands whatever the removal gives.
  ::unlink(path->c_str());
  // A read error waits until here, so the removal is tried then too.
  return content;
}

base::Result<std::string> ParseSHA256(std::string_view file) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto start = file.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return base::Failf("malformed sha256 checksum file");
  // Without a blank after the field, npos - start is at least what remains, so substr takes the
  // rest.
  auto field = file.substr(start, file.find_first_of(kSpace, start) - start);
  if (field.size() != 64) return base::Failf("malformed sha256 checksum file");
  return std::string(field);
}

}  // namespace hovrel::download
