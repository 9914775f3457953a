/*
 * TarGz and Gzip both go through archiveOf, which hands each entry's header and content to
 * libarchive; the compressed bytes come back through appendTo into one string. A libarchive error
 * on opening or on writing an entry becomes a std::runtime_error with the library's text.
 */
#pragma once
// tar.gz archives built in memory for the tests.

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hovrel::schemafetch {

using TarEntry = std::pair<std::string, std::string>;  // path, content

inline la_ssize_t appendTo(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Regular files with mode 0644, gzip-compressed; tar=false gives the raw
// data gzip-compressed without a tar layer.
inline std::string archiveOf(const std::vector<TarEntry>& entries, bool tar) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  if (tar) {
    archive_write_set_format_pax_restricted(a);
  } else {
    // The raw format writes content with no header of its own and takes a single entry, hence the
    // one pair from Gzip.
    archive_write_set_format_raw(a);
  }
  // A last block of one byte turns off padding, so no filler follows the gzip stream.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& [path, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The tar header carries the size ahead of the data, so it must be set before the header is
    // written.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (archive_write_data(a, content.data(), content.size()) != static_cast<la_ssize_t>(content.size())) {
      throw std::runtime_error(archive_error_string(a));
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string TarGz(const std::vector<TarEntry>& entries) { return archiveOf(entries, true); }
inline std::string Gzip(const std::string& data) { return archiveOf({{"data", data}}, false); }

}  // namespace hovrel::schemafetch
