/*
 * Turns INI text into a File and a File back into text. Read runs a Reader over the data line by
 * line: comment lines pile up until the next header or key takes them, and a key goes into the
 * section of the latest header. Write goes the other way through layout, then hands the text to
 * readsBack, which parses it again and compares names, values and counts. Parser and layout
 * therefore have to change together, or Write starts to fail; comments and the quoted flag are not
 * compared.
 */
#include "internal/config/ini.hpp"

#include <algorithm>

#include "internal/base/gotext.hpp"

namespace hovrel::config::ini {

namespace {

constexpr std::string_view kDefaultName = "DEFAULT";
constexpr std::string_view kDelimiters = "=:";
// Gitea's whole example file has under a thousand keys; these bounds only
// stop a file that was made to stall, or fill the memory of, whoever reads it.
constexpr std::size_t kMaxSections = 10000;
constexpr std::size_t kMaxKeys = 20000;

// Gitea trims with Unicode white space (NEL, NBSP, the U+2000 block ...), so
// must we, or a value would read differently here than in Gitea.
std::string_view trimLeft(std::string_view s) { return base::TrimLeftSpace(s); }
std::string_view trimRight(std::string_view s) { return base::TrimRightSpace(s); }
std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

std::string keyRef(std::string_view section, std::string_view key) {
  if (section.empty()) return std::string(key);
  return fmt::format("[{}] {}", section, key);
}

// The first q after the opening one must also be the last character. "a b" has size 5 and its next
// quote at index 3 of the rest, so it counts as quoted; "a" "b" has size 7 and finds one at index
// 1, so it stays bare with its quotes.
bool hasSurroundedQuote(std::string_view s, char q) {
  return s.size() >= 2 && s.front() == q && s.back() == q && s.substr(1).find(q) == s.size() - 2;
}

// Errors name a line by its number, never by its text: app.ini holds the
// database password and Gitea's secrets, and a rendered template holds them
// whatever its author typed, so a quoted line could carry any of them into a
// terminal or a log.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) { skipBOM(); }

  // current points into the vector of sections, which may move when one is added. While reading,
  // header is what adds sections, and its result replaces current at once, so no stale pointer is
  // used.
  base::Result<File> Run() {
    File file;
    Section* current = file.section("");
    while (!eof_) {
      // Trimming takes the line feed too, so a blank line comes out empty. Comments already
      // gathered survive it and still go to the next header or key.
      std::string_view line = trimLeft(readLine());
      if (line.empty()) continue;
      if (line[0] == '#' || line[0] == ';') {
        // The line keeps its line feed, which is what separates several comment lines in comment_.
        comment_ += line;
        continue;
      }
      if (line[0] == '[') {
        auto st = header(file, line);
        if (!st) return base::Fail(st.error());
        current = *st;
        continue;
      }
      if (auto st = keyLine(*current, line); !st) return base::Fail(st.error());
    }
    return file;
  }

 private:
  void skipBOM() {
    if (data_.starts_with("\xFE\xFF") || data_.starts_with("\xFF\xFE")) {
      pos_ = 2;
    } else if (data_.starts_with("\xEF\xBB\xBF")) {
      pos_ = 3;
    }
  }

  // The next line with its line feed; eof_ once the data is used up.
  std::string_view readLine() {
    // Data that ends in a line feed gives one more, empty line before eof_ is set. A call after
    // that is allowed: pos_ then equals the size, and the result is empty again.
    ++line_;
    size_t nl = data_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      std::string_view rest = data_.substr(pos_);
      pos_ = data_.size();
      eof_ = true;
      return rest;
    }
    std::string_view line = data_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
    return line;
  }

  // Trimming drops the last line feed but keeps those between lines. Clearing afterwards stops the
  // same text from being attached to a second header or key.
  std::string takeComment() {
    std::string c(trim(comment_));
    comment_.clear();
    return c;
  }

  base::Result<Section*> header(File& file, std::string_view line) {
    // The last bracket closes the name, so "[a]b]" names the section "a]b". The name is not
    // trimmed.
    size_t close = line.rfind(']');
    if (close == std::string_view::npos) return base::Failf("unclosed section at line {}", line_);
    std::string_view name = line.substr(1, close - 1);
    if (name.empty()) return base::Failf("empty section name at line {}", line_);
    // The default section is in sections() as well, so the list may reach 10001 entries: the
    // default one and 10000 named ones. A name that exists already passes even at the bound.
    if (file.section(name) == nullptr && file.sections().size() > kMaxSections) {
      return base::Failf("more than {} sections", kMaxSections);
    }
    Section& sec = file.sectionOrAdd(name);
    std::string_view rest = line.substr(close + 1);
    // A remark behind the bracket joins the comment lines above it: "; a" over "[s] # b" gives the
    // section "; a\n# b".
    if (size_t i = rest.find_first_of("#;"); i != std::string_view::npos) {
      comment_ += rest.substr(i);
    }
    // A repeated header carries on the first one's section; like Gitea's
    // reader, the comment is the one written above the latest header.
    sec.comment = takeComment();
    return &sec;
  }

  // The value is read before the empty name is refused, so an error in the value is the one
  // reported. A repeated key gets a new value, quoted flag and comment but keeps its place, and it
  // does not count toward kMaxKeys.
  base::Status keyLine(Section& sec, std::string_view line) {
    auto name = keyName(line);
    if (!name) return base::Fail(name.error());
    bool quoted = false;
    auto value = readValue(line.substr(name->second), quoted, sec.name(), name->first);
    if (!value) return base::Fail(value.error());
    if (name->first.empty()) return base::Failf("error creating new key: empty key name");
    Key* key = sec.find(name->first);
    if (key == nullptr) {
      if (++keys_ > kMaxKeys) return base::Failf("more than {} keys", kMaxKeys);
      key = &sec.keyOrAdd(name->first);
    }
    key->value = std::move(*value);
    key->quoted = quoted;
    key->comment = takeComment();
    return base::Ok();
  }

  // The key name and the offset just past the delimiter.
  base::Result<std::pair<std::string, size_t>> keyName(std::string_view line) {
    std::string_view quote;
    if (line[0] == '"') {
      quote = (line.size() > 6 && line.starts_with("\"\"\"")) ? "\"\"\"" : "\"";
    } else if (line[0] == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      size_t start = quote.size();
      size_t pos = line.find(quote, start);
      if (pos == std::string_view::npos) {
        return base::Failf("missing closing key quote at line {}", line_);
      }
      size_t after = pos + quote.size();
      size_t i = line.find_first_of(kDelimiters, after);
      if (i == std::string_view::npos) {
        return base::Failf("key-value delimiter not found at line {}", line_);
      }
      return std::pair{std::string(trim(line.substr(start, pos - start))), i + 1};
    }
    // The first delimiter ends a bare name, so "k = a=b" gives k and leaves " a=b" for the value.
    size_t end = line.find_first_of(kDelimiters);
    // Without a delimiter there is no telling a key from a value: the line
    // may be a secret on its own.
    if (end == std::string_view::npos) return base::Failf("key-value delimiter not found at line {}", line_);
    if (end == 0) return base::Failf("empty key name at line {}", line_);
    return std::pair{std::string(trim(line.substr(0, end))), end + 1};
  }

  base::Result<std::string> readValue(std::string_view in, bool& quoted, std::string_view section,
                                      std::string_view key) {
    std::string_view line = trimLeft(in);
    if (line.empty()) return std::string();

    std::string_view quote;
    // The line still has its line feed here, so an opening """ with nothing behind it counts four
    // characters. It starts a value whose first character is that line feed.
    if (line.size() > 3 && line.starts_with("\"\"\"")) {
      quote = "\"\"\"";
    } else if (line[0] == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      quoted = true;
      std::string_view rest = line.substr(quote.size());
      // The last quote on the line closes the value, so `a`b` reads as a`b. With none left on this
      // line, the value runs on over the next ones.
      size_t pos = rest.rfind(quote);
      if (pos == std::string_view::npos) return readMultiline(rest, quote, section, key);
      return std::string(rest.substr(0, pos));
    }

    // The right end is trimmed only now, because a quoted value that spans lines needs its line
    // feed.
    line = trimRight(line);
    if (hasSurroundedQuote(line, '\'') || hasSurroundedQuote(line, '"')) {
      quoted = true;
      return std::string(line.substr(1, line.size() - 2));
    }
    return std::string(line);
  }

  // Lines are added whole, line feeds included, up to the last quote on the first line that holds
  // one: """a, then b""" gives "a\nb". If the opening line was also the end of the data, the first
  // readLine returns nothing and the loop fails at eof_.
  base::Result<std::string> readMultiline(std::string_view rest, std::string_view quote, std::string_view section,
                                          std::string_view key) {
    // Kept because readLine moves line_ on, while the error should point to where the value began.
    const std::size_t first = line_;
    std::string value(rest);
    while (true) {
      std::string_view next = readLine();
      size_t pos = next.rfind(quote);
      if (pos != std::string_view::npos) {
        value += next.substr(0, pos);
        std::string_view tail = next.substr(pos);
        // A remark behind the closing quote goes to the pending comment, which keyLine gives to
        // this key right after.
        if (size_t i = tail.find_first_of("#;"); i != std::string_view::npos) {
          comment_ += trim(tail.substr(i));
        }
        return value;
      }
      value += next;
      if (eof_) {
        return base::Failf("missing closing key quote for the value of {} from line {}", keyRef(section, key),
                           first);
      }
    }
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::size_t line_ = 0;  // of the line readLine returned last, from 1
  // Counts new keys over all sections, not per section.
  std::size_t keys_ = 0;
  std::string comment_;  // comment lines waiting for the next header or key
};

// Comment lines as written: the marker, one blank, the text trimmed.
void writeComment(std::string& out, std::string_view comment, bool trimPlain) {
  size_t start = 0;
  while (start <= comment.size()) {
    size_t nl = comment.find('\n', start);
    if (nl == std::string_view::npos) nl = comment.size();
    std::string_view line = comment.substr(start, nl - start);
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) {
      out += line[0];
      out += ' ';
      out += trim(line.substr(1));
    } else {
      out += "; ";
      out += trimPlain ? trim(line) : line;
    }
    out += '\n';
    start = nl + 1;
  }
}

std::string writtenName(const std::string& name) {
  if (name.find_first_of("\"=:") != std::string::npos) return "`" + name + "`";
  if (name.find('`') != std::string::npos) return "\"\"\"" + name + "\"\"\"";
  return name;
}

// The order of the tests matters. A value with a backquote must be caught first, since the later
// cases wrap in backquotes. The kind of quote is not remembered, so a value read as "a b" is
// written as `a b`. Blanks at either end need quotes because the reader trims bare values.
std::string writtenValue(const Key& key, WriteOptions opts) {
  const std::string& v = key.value;
  if (v.find_first_of("\n`") != std::string::npos) return "\"\"\"" + v + "\"\"\"";
  if (opts.inlineComments && v.find_first_of("#;") != std::string::npos) return "`" + v + "`";
  if (key.quoted) return "`" + v + "`";
  if (trim(v).size() != v.size()) return "\"" + v + "\"";
  return v;
}

std::string layout(const File& file, WriteOptions opts) {
  std::string out;
  const std::vector<Section>& sections = file.sections();
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& sec = sections[i];
    // Sections from index 1 on get a header even without keys. The default one has none to write,
    // so without keys it leaves nothing, not even a blank line.
    if (i == 0 && sec.keys().empty()) continue;
    if (!sec.comment.empty()) writeComment(out, sec.comment, false);
    if (i > 0) out += "[" + sec.name() + "]\n";

    std::vector<std::string> names;
    // The width is measured on written names, quotes included, and in bytes. Next to a four-letter
    // name, A gets three blanks before " = ".
    size_t width = 0;
    for (const Key& k : sec.keys()) {
      names.push_back(writtenName(k.name));
      width = std::max(width, names.back().size());
    }
    for (size_t j = 0; j < sec.keys().size(); ++j) {
      const Key& k = sec.keys()[j];
      if (!k.comment.empty()) writeComment(out, k.comment, true);
      out += names[j];
      out.append(width - names[j].size(), ' ');
      out += " = ";
      out += writtenValue(k, opts);
      out += '\n';
    }
    if (i + 1 != sections.size()) out += '\n';
  }
  return out;
}

// The reader's own message gives a line of the layout, which means nothing to
// the caller: name the first section or key whose lines alone do not read
// back instead.
base::Error unreadable(const File& file, WriteOptions opts) {
  // Builds a File with just this section, and this key if given, and tells whether its text
  // parses. It does not compare values.
  auto readsAlone = [&](const Section& sec, const Key* key) {
    File one;
    Section& s = one.sectionOrAdd(sec.name());
    if (key != nullptr) s.keyOrAdd(key->name) = *key;
    return Read(layout(one, opts)).has_value();
  };
  const std::vector<Section>& sections = file.sections();
  for (size_t i = 1; i < sections.size(); ++i) {
    if (!readsAlone(sections[i], nullptr)) {
      return base::Errorf("section [{}] would not read back unchanged", sections[i].name());
    }
  }
  for (const Section& sec : sections) {
    for (const Key& k : sec.keys()) {
      if (readsAlone(sec, &k)) continue;
      // The same name with a harmless value tells the two causes apart: if this fails too, the
      // name is at fault, otherwise the value.
      Key plain{k.name, "v", "", false};
      if (!readsAlone(sec, &plain)) {
        return base::Errorf("key {} would not read back", keyRef(sec.name(), k.name));
      }
      return base::Errorf("value of {} would not read back unchanged", keyRef(sec.name(), k.name));
    }
  }
  // Reached when the parts read alone but not together, as with more keys than kMaxKeys, which set
  // does not check.
  return base::Error("written INI does not read back");
}

base::Status readsBack(const File& file, std::string_view out, WriteOptions opts) {
  auto back = Read(out);
  if (!back) return base::Fail(unreadable(file, opts));
  for (const Section& sec : file.sections()) {
    const Section* got = back->section(sec.name());
    if (got == nullptr || got->name() != sec.name()) {
      return base::Failf("section [{}] would not read back unchanged", sec.name());
    }
    for (const Key& k : sec.keys()) {
      const Key* gk = got->find(k.name);
      // The value itself stays out of the message: it may be a password.
      if (gk == nullptr) return base::Failf("key {} would not read back", keyRef(sec.name(), k.name));
      if (gk->value != k.value) {
        return base::Failf("value of {} would not read back unchanged", keyRef(sec.name(), k.name));
      }
    }
    // The loop found the file's keys, so a different count means the text yields keys the file
    // does not have.
    if (got->keys().size() != sec.keys().size()) {
      return base::Failf("section [{}] would not read back with the same keys", sec.name());
    }
  }
  // An empty default section that layout left out still counts here, because a new File starts
  // with one.
  if (back->sections().size() != file.sections().size()) {
    return base::Failf("written INI would not read back with the same sections");
  }
  return base::Ok();
}

}  // namespace

const Key* Section::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &keys_[it->second];
}

Key* Section::find(std::string_view key) {
  return const_cast<Key*>(std::as_const(*this).find(key));
}

Key& Section::keyOrAdd(std::string_view key) {
  // The index entry is made before the push, when keys_.size() is the place the new key will get.
  // The returned reference, like a pointer from find, holds until another key is added to the
  // section.
  auto [it, added] = index_.try_emplace(std::string(key), keys_.size());
  if (added) keys_.push_back(Key{std::string(key), "", "", false});
  return keys_[it->second];
}

const Section* File::section(std::string_view name) const {
  // The default section is not in index_, so both of its names are answered here; sectionOrAdd
  // therefore never appends a section called DEFAULT.
  if (name.empty() || name == kDefaultName) return &sections_[0];
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

Section* File::section(std::string_view name) {
  return const_cast<Section*>(std::as_const(*this).section(name));
}

Section& File::sectionOrAdd(std::string_view name) {
  if (Section* s = section(name)) return *s;
  index_.emplace(name, sections_.size());
  return sections_.emplace_back(std::string(name));
}

base::Status File::set(std::string_view sectionName, std::string_view key, std::string_view value) {
  Section& sec = sectionOrAdd(sectionName);
  if (key.empty()) return base::Failf("error creating new key: empty key name");
  // Only the value changes; an existing key keeps its comment and quoted flag, so a backquoted
  // value is written in backquotes again.
  sec.keyOrAdd(key).value = std::string(value);
  return base::Ok();
}

// The File holds its own copies of names, values and comments, so data need not outlive the call.
base::Result<File> Read(std::string_view data) { return Reader(data).Run(); }

base::Result<std::string> Write(const File& file, WriteOptions opts) {
  std::string out = layout(file, opts);
  if (auto st = readsBack(file, out, opts); !st) return base::Fail(st.error());
  return out;
}

}  // namespace hovrel::config::ini
