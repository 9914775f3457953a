#pragma once
// The INI reader and writer behind Document (internal to this folder).
//
// It reads app.ini the way Gitea does: a "#" or ";" inside a value is part of
// the value, and a trailing backslash does not join the next line (Gitea turns
// continuation off; joining here would merge two settings and write the merge
// back). The written layout is the one Gitea's own tooling produces, so a file
// we rewrite diffs cleanly against one an operator edited with Gitea's help.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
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

// Names are found through an ordered index kept beside the list, whose order
// is the written one. Ordered rather than hashed: the names come from whoever
// can write app.ini, and a hash with a fixed seed can be flooded with names
// that collide, which makes every lookup a scan again. Nothing is ever
// removed or renamed (a repeated section or key updates the first one in
// place), so the index only grows with the list.
using NameIndex = std::map<std::string, std::size_t, std::less<>>;

class Section {
 public:
  Section() = default;  // the headerless default section
  explicit Section(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  const std::vector<Key>& keys() const { return keys_; }
  const Key* find(std::string_view key) const;
  // The name of a key found here must not change: the index holds it.
  Key* find(std::string_view key);
  // The key of that name; a new empty one at the end when missing.
  Key& keyOrAdd(std::string_view key);

  std::string comment;

 private:
  std::string name_;  // "" for the headerless default section
  std::vector<Key> keys_;
  NameIndex index_;
};

class File {
 public:
  // sections()[0] is always the headerless default section.
  const std::vector<Section>& sections() const { return sections_; }
  // "" and "DEFAULT" both name the default section; nullptr when missing.
  const Section* section(std::string_view name) const;
  Section* section(std::string_view name);
  Section& sectionOrAdd(std::string_view name);
  // Replaces the value in place or appends the key; fails on an empty name.
  base::Status set(std::string_view section, std::string_view key, std::string_view value);

 private:
  std::vector<Section> sections_{Section{}};
  NameIndex index_;  // every section but the default one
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
