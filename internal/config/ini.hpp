#pragma once
// The INI reader and writer behind Document (internal to this folder).
//
// It reads app.ini the way Gitea does: a "#" or ";" inside a value is part of
// the value, and a trailing backslash does not join the next line (Gitea turns
// continuation off; joining here would merge two settings and write the merge
// back). The written layout is the one Gitea's own tooling produces, so a file
// we rewrite diffs cleanly against one an operator edited with Gitea's help.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace hovrel::config::ini {

struct Key {
  std::string name;
  std::string value;
  std::string comment;  // comment lines joined by line feeds, trimmed
  // The source had the value in quotes or backquotes; it is quoted again on
  // write, since a bare "p#ss" is cut at "#" by readers that honour inline
  // comments.
  bool quoted = false;
};

struct Section {
  std::string name;  // "" for the headerless default section
  std::string comment;
  std::vector<Key> keys;

  const Key* find(std::string_view key) const;
  Key* find(std::string_view key);
};

struct File {
  // sections[0] is always the headerless default section.
  std::vector<Section> sections{Section{}};

  // "" and "DEFAULT" both name the default section; nullptr when missing.
  const Section* section(std::string_view name) const;
  Section* section(std::string_view name);
  Section& sectionOrAdd(std::string_view name);
  // Replaces the value in place or appends the key; fails on an empty name.
  base::Status set(std::string_view section, std::string_view key, std::string_view value);
};

base::Result<File> Read(std::string_view data);

struct WriteOptions {
  // When set, a value holding "#" or ";" goes into backquotes, as for a
  // reader that treats those as the start of a comment.
  bool inlineComments = false;
};

// Lays the file out, then reads the output back and fails rather than hand
// out bytes that would not give the same sections, keys and values again.
base::Result<std::string> Write(const File& file, WriteOptions opts = {});

}  // namespace hovrel::config::ini
