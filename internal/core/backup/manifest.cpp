/*
 * Turns a backup manifest into JSON text and back, and checks a decoded one against the backup
 * directory it came from. Encoding appends to a string by hand. Decoding limits the text's depth
 * and member count, parses it into a JSON value, then copies the known keys into the structs
 * through typed setters that word their errors as Go does. Decoding settles types and ranges only,
 * so a caller must still run checkManifest before using the names and paths. That check rests on
 * the path functions at the end, which work on text alone and do not look at the disk.
 */
#include "internal/core/backup/manifest.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/gotext.hpp"
#include "internal/base/jsondepth.hpp"

namespace hovrel::core {
namespace {

using json = nlohmann::ordered_json;

// Members keep their order, as Go's decoder sees them (of two keys that match
// without regard to case, the later wins), and an ordered object finds a key
// by a linear search, so members cost time squared. A manifest holds about
// ten per saved file.
constexpr std::size_t kMaxMembers = 10000;
// Thrown out of the parser's callback to end the parse at once; returning false there would only
// drop one member and let the parser read on. It shares no base with the library's exceptions, so
// decodeManifest can tell it from a syntax error.
struct tooManyMembers {};

// Go's JSON encoder with its default HTML escaping: <, > and & as \u00XX,
// U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD; everything else, the
// em dash of the registration note included, as raw UTF-8.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copy it when it is valid UTF-8.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // A length of 0 marks a byte that cannot start a sequence: a continuation byte, or 0xC0 and
    // 0xC1, which could only start overlong forms. Otherwise the mask keeps the lead byte's
    // payload bits.
    uint32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
    // The length test must come before the loop, which reads s[i + k] without a bound of its own.
    bool ok = len != 0 && i + len <= s.size() && c <= 0xF4;
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-formed bytes can still encode a forbidden value: E0 80 80 decodes to 0, which is
    // overlong for three bytes, and ED A0 80 to the surrogate 0xD800.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// The separator goes before the key, so an optional key that is left out leaves no stray comma.
// The caller holds one flag per object, true until that object's first key.
void appendKey(std::string& out, std::string_view indent, std::string_view key, bool& first) {
  out += first ? "\n" : ",\n";
  first = false;
  out += indent;
  appendString(out, key);
  out += ": ";
}

// Go's error texts give a number with its value and other kinds by name alone, so -1 reads "number
// -1".
std::string kindOf(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number " + v.dump();
  if (v.is_array()) return "array";
  return "object";
}

base::Error typeError(const json& v, std::string_view field, std::string_view type) {
  return base::Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                                 kindOf(v), field, type));
}

// Go's decoder matches keys to fields without regard to case.
bool keyIs(const std::string& key, std::string_view field) { return base::EqualFold(key, field); }

// Each setter leaves the field alone for null, as Go's decoder does.
base::Status setString(const json& v, std::string& out, std::string_view field) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(typeError(v, field, "string"));
  out = v.get<std::string>();
  return base::Ok();
}

base::Status setBool(const json& v, bool& out, std::string_view field) {
  if (v.is_null()) return base::Ok();
  if (!v.is_boolean()) return base::Fail(typeError(v, field, "bool"));
  out = v.get<bool>();
  return base::Ok();
}

base::Status setUint32(const json& v, uint32_t& out, std::string_view field) {
  if (v.is_null()) return base::Ok();
  // The parser stores a number as unsigned only when it is a whole number without a minus sign, so
  // -1 and 1.5 fail the first test and 4294967296 the second. The cast below then loses nothing.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(typeError(v, field, "uint32"));
  }
  out = static_cast<uint32_t>(v.get<uint64_t>());
  return base::Ok();
}

base::Status setInt(const json& v, int64_t& out, std::string_view field) {
  if (v.is_null()) return base::Ok();
  // A number stored as signed already fits int64_t, so only an unsigned one needs the upper bound:
  // 9223372036854775807 passes and 9223372036854775808 does not. Whole numbers too large for 64
  // bits arrive as floating point and fail the integer test.
  bool fits = v.is_number_integer() &&
              (!v.is_number_unsigned() ||
               v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!fits) return base::Fail(typeError(v, field, "int"));
  out = v.get<int64_t>();
  return base::Ok();
}

// An entry is [path, mode, uid, gid]: an array, not an object, so that a
// tree of thousands of files costs no object members.
base::Result<std::vector<treeEntry>> decodeEntries(const json& v) {
  constexpr std::string_view kField = "backupManifest.files.entries";
  // The caller stores this list, so a null counts as entries recorded but empty. Only a missing
  // key leaves Entries unset.
  if (v.is_null()) return std::vector<treeEntry>{};
  if (!v.is_array()) return base::Fail(typeError(v, kField, "[][4]any"));
  std::vector<treeEntry> out;
  for (const json& e : v) {
    if (!e.is_array() || e.size() != 4) return base::Fail(typeError(e, kField, "[4]any"));
    treeEntry t;
    if (!e[0].is_string()) return base::Fail(typeError(e[0], kField, "string"));
    t.Path = e[0].get<std::string>();
    // Positions 1 to 3 go through the same setter as a file's own mode and owner, so they have the
    // same range, and a null leaves 0.
    for (auto [i, out32] : {std::pair{1, &t.Mode}, std::pair{2, &t.UID}, std::pair{3, &t.GID}}) {
      if (auto s = setUint32(e[i], *out32, kField); !s) return s.error();
    }
    out.push_back(std::move(t));
  }
  return out;
}

// A null item becomes a file with default fields, not an error here; checkManifest then refuses
// its empty name.
base::Result<backupFile> decodeFile(const json& v) {
  backupFile f;
  if (v.is_null()) return f;
  if (!v.is_object()) return base::Fail(typeError(v, "backupManifest.files", "core.backupFile"));
  for (const auto& [key, val] : v.items()) {
    // Stays Ok for an unknown key, which is how such keys are ignored. Keys are taken in the order
    // they are stored, so of "name" and "NAME" in one object the later one sets the field.
    base::Status s = base::Ok();
    if (keyIs(key, "name")) s = setString(val, f.Name, "backupManifest.files.name");
    else if (keyIs(key, "dest")) s = setString(val, f.Dest, "backupManifest.files.dest");
    else if (keyIs(key, "tree")) s = setBool(val, f.Tree, "backupManifest.files.tree");
    else if (keyIs(key, "mode")) s = setUint32(val, f.Mode, "backupManifest.files.mode");
    else if (keyIs(key, "uid")) s = setUint32(val, f.UID, "backupManifest.files.uid");
    else if (keyIs(key, "gid")) s = setUint32(val, f.GID, "backupManifest.files.gid");
    else if (keyIs(key, "runner")) s = setBool(val, f.Runner, "backupManifest.files.runner");
    else if (keyIs(key, "unit")) s = setBool(val, f.Unit, "backupManifest.files.unit");
    else if (keyIs(key, "note")) s = setString(val, f.Note, "backupManifest.files.note");
    else if (keyIs(key, "entries")) {
      auto e = decodeEntries(val);
      if (!e) return e.error();
      f.Entries = std::move(*e);
    }
    if (!s) return s.error();
  }
  return f;
}

}  // namespace

// Tree entries stand one array to a line inside otherwise expanded objects, a mix that the JSON
// library's indented dump does not give. Modes are written in decimal: 0755 comes out as 493.
std::string encodeManifest(const backupManifest& m) {
  std::string out = "{";
  bool first = true;
  appendKey(out, "  ", "schema", first);
  out += fmt::format("{}", m.Schema);
  appendKey(out, "  ", "created", first);
  appendString(out, m.Created);
  appendKey(out, "  ", "files", first);
  if (m.Files.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (size_t i = 0; i < m.Files.size(); ++i) {
      const backupFile& f = m.Files[i];
      out += i == 0 ? "\n    {" : ",\n    {";
      bool firstKey = true;
      constexpr std::string_view in = "      ";
      appendKey(out, in, "name", firstKey);
      appendString(out, f.Name);
      appendKey(out, in, "dest", firstKey);
      appendString(out, f.Dest);
      // False flags are left out; the decoder starts from false, so they survive the round trip.
      if (f.Tree) {
        appendKey(out, in, "tree", firstKey);
        out += "true";
      }
      appendKey(out, in, "mode", firstKey);
      out += fmt::format("{}", f.Mode);
      appendKey(out, in, "uid", firstKey);
      out += fmt::format("{}", f.UID);
      appendKey(out, in, "gid", firstKey);
      out += fmt::format("{}", f.GID);
      if (f.Runner) {
        appendKey(out, in, "runner", firstKey);
        out += "true";
      }
      if (f.Unit) {
        appendKey(out, in, "unit", firstKey);
        out += "true";
      }
      if (!f.Note.empty()) {
        appendKey(out, in, "note", firstKey);
        appendString(out, f.Note);
      }
      // This asks whether entries were recorded, not whether there are any: a recorded empty list
      // is written as [], and an unset one writes no key.
      if (f.Entries) {
        appendKey(out, in, "entries", firstKey);
        if (f.Entries->empty()) out += "[]";
        for (size_t k = 0; k < f.Entries->size(); ++k) {
          const treeEntry& e = (*f.Entries)[k];
          // The first entry also opens the list, so the closing bracket below is written only when
          // there was one.
          out += k == 0 ? "[\n        [" : ",\n        [";
          appendString(out, e.Path);
          out += fmt::format(", {}, {}, {}]", e.Mode, e.UID, e.GID);
        }
        if (!f.Entries->empty()) out += "\n      ]";
      }
      out += "\n    }";
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

base::Result<backupManifest> decodeManifest(std::string_view data) {
  // Comes before the parser, so a text nested too deep is refused before any JSON value is built.
  if (auto depth = base::CheckJSONDepth(data); !depth) return base::Fail(depth.error());
  json doc;
  std::size_t members = 0;
  auto count = [&](int, json::parse_event_t event, json&) {
    // Counts keys at all depths, unknown and repeated ones too. The increment comes first, so
    // 10000 members pass and the 10001st throws.
    if (event == json::parse_event_t::key && ++members > kMaxMembers) throw tooManyMembers{};
    return true;
  };
  try {
    doc = json::parse(data.begin(), data.end(), count);
  } catch (const tooManyMembers&) {
    return base::Failf("JSON with more than {} object members", kMaxMembers);
  } catch (const json::parse_error& e) {
    // The parser's own text names its internals; say what an operator can act on.
    if (e.byte > data.size() ||
        std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
      return base::Failf("unexpected end of JSON input");
    }
    return base::Failf("invalid JSON at byte {}", e.byte);
  } catch (const json::out_of_range&) {
    // A number beyond a double: the parser gives up on the whole text.
    return base::Failf("invalid JSON: a number out of range");
  }
  backupManifest m;
  // A top-level null decodes to an empty manifest, as in Go; checkManifest refuses it for listing
  // no items.
  if (doc.is_null()) return m;
  if (!doc.is_object()) {
    return base::Failf("json: cannot unmarshal {} into Go value of type core.backupManifest",
                       kindOf(doc));
  }
  for (const auto& [key, val] : doc.items()) {
    if (keyIs(key, "schema")) {
      if (auto s = setInt(val, m.Schema, "backupManifest.schema"); !s) return s.error();
    } else if (keyIs(key, "created")) {
      if (auto s = setString(val, m.Created, "backupManifest.created"); !s) return s.error();
    } else if (keyIs(key, "files")) {
      // A later key that matches "files" replaces the earlier list instead of adding to it, and a
      // null one leaves the list empty.
      m.Files.clear();
      if (val.is_null()) continue;
      if (!val.is_array()) return base::Fail(typeError(val, "backupManifest.files", "[]core.backupFile"));
      for (const json& item : val) {
        auto f = decodeFile(item);
        if (!f) return f.error();
        m.Files.push_back(std::move(*f));
      }
    }
  }
  return m;
}

// Stops at the first item that fails. Within an item the name is tested first, since the
// destination test and the path of the saved copy are built on it.
base::Status checkManifest(const backupManifest& m, const std::filesystem::path& dir) {
  if (m.Files.empty()) return base::Failf("the manifest lists no items");
  std::set<std::string> names;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const backupFile& f = m.Files[i];
    auto bad = [&](std::string_view reason) {
      return base::Failf("item {} ({}): {}", i + 1, base::Quote(f.Name), reason);
    };
    // A NUL would cut the path short at the system call.
    if (f.Name.empty() || f.Name == "." || f.Name == ".." ||
        f.Name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      // The character set is given its length of 2 because a plain literal would end at its own
      // NUL and look for '/' alone.
      return bad("the name is not one path element");
    }
    if (f.Name == "manifest.json") return bad("the name is the manifest's own");
    // The name locates the saved copy, so two items with one name would share it. As a destination
    // must end in the name, one manifest cannot hold two files with the same last element.
    if (!names.insert(f.Name).second) return bad("the name is used by an earlier item");
    if (f.Unit) {
      if (f.Tree) return bad("a unit cannot be a tree");
      if (f.Dest != f.Name) return bad("a unit's destination must be its bare unit name");
    } else {
      // Comparing with the cleaned form refuses doubled or trailing slashes, "." and "..":
      // "/etc/../x" cleans to "/x" and so differs.
      if (f.Dest.empty() || f.Dest.front() != '/' || f.Dest.find('\0') != std::string::npos ||
          goClean(f.Dest) != f.Dest) {
        return bad("the destination is not an absolute, clean path");
      }
      // "/" is already clean and passes the test above; the next one would refuse it too, but with
      // a less direct reason.
      if (f.Dest == "/") return bad("the destination is /");
      if (goBase(f.Dest) != f.Name) return bad("the destination does not end in the name");
    }
    if (f.Tree && f.Name != "custom") return bad("only the custom directory can be a tree");
    if (f.Entries && !f.Tree) return bad("only a tree has entries");
    if (f.Entries) {
      // Cleaning alone does not keep an entry below the top. It turns "a/../b" into "b", which
      // shows up as a difference, but leaves "../x" as it is, so leading ".." elements need their
      // own tests.
      for (const treeEntry& e : *f.Entries) {
        // An entry names a place below the tree's top and nothing else.
        if (e.Path.empty() || e.Path.front() == '/' || e.Path.find('\0') != std::string::npos ||
            goClean(e.Path) != e.Path || e.Path == "." || e.Path == ".." || e.Path.starts_with("../")) {
          return bad(fmt::format("the entry {} is not a clean path below the tree", base::Quote(e.Path)));
        }
      }
    }
    // The name is known to be a single element by now, so this path lies directly in dir.
    const std::filesystem::path copy = dir / f.Name;
    struct stat st {};
    // lstat reports a link as a link, so a link to a regular file does not pass for a saved file.
    if (::lstat(copy.c_str(), &st) != 0) {
      return bad(fmt::format("saved copy: {}", base::Error::FromErrno(errno, "lstat", copy.native())));
    }
    if (f.Tree) {
      // SaveTree keeps a linked root as the link it was.
      if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return bad("the saved copy is not a directory");
      }
    } else if (!S_ISREG(st.st_mode)) {
      return bad("the saved copy is not a regular file");
    }
  }
  return base::Ok();
}

// Keeps a stack of elements, where ".." removes the one before it. "/a/../../b" pushes a, pops it,
// drops the second ".." at the root and gives "/b".
std::string goClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // In a relative path a ".." with nothing to remove must stay, so "../../x" is unchanged.
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can end up with nothing left, as "a/.." does.
  return out.empty() ? "." : out;
}

std::string goJoin(std::string_view a, std::string_view b) {
  // Empty parts are skipped before the slash is added; otherwise "" and "custom" would make the
  // absolute "/custom". A leading slash in b does not restart the path: "/a" and "/b" make "/a/b".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return goClean(b);
  if (b.empty()) return goClean(a);
  return goClean(std::string(a) + "/" + std::string(b));
}

std::string goBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Nothing is left only when p was slashes alone. Dots are not resolved here: "/a/.." gives "..".
  if (p.empty()) return "/";
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

}  // namespace hovrel::core
