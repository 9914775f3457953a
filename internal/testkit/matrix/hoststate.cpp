/*
 * Takes a picture of a directory tree, the units of a fake service manager and the rows of SQLite
 * databases, and compares two such pictures. Capture passes paths, file contents, unit texts and
 * cell texts through a Normaliser, which replaces the root and the volatile patterns, so that runs
 * under different roots can match. Diff sets a wanted picture against an actual one and returns a
 * line of text per difference, so an empty list means that none was found. A file, directory or
 * database that cannot be read throws, so no partial picture is returned.
 */
#include "internal/testkit/matrix/hoststate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/testkit/sha256.hpp"

namespace hovrel::testkit::matrix {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("host state: " + what); }

// O_NOFOLLOW makes the open fail if the path has become a link since walk looked at it, and
// O_NONBLOCK keeps it from hanging on a FIFO.
std::string readAll(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(fmt::format("open {}: {}", path.native(), std::strerror(errno)));
  std::string out;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      fail(fmt::format("read {}: {}", path.native(), std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// True for a listed database and for the side files SQLite keeps next to it, such as "a.db-wal"
// for "a.db". companion is written just when the result is true.
bool isDatabaseFile(const fs::path& path, const std::vector<fs::path>& databases, bool& companion) {
  for (const fs::path& db : databases) {
    if (path == db) {
      companion = false;
      return true;
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      if (path.native() == db.native() + suffix) {
        companion = true;
        return true;
      }
    }
  }
  return false;
}

void walk(const fs::path& root, const fs::path& dir, const std::vector<fs::path>& databases,
          const Normaliser& norm, HostState& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) fail(fmt::format("opendir {}: {}", dir.native(), std::strerror(errno)));
  // The names are collected and the handle closed before going deeper, so the recursion holds no
  // chain of open directories.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    fs::path path = dir / name;
    struct stat st {};
    // lstat describes a link itself, so links are recorded as links and are not followed, which
    // also rules out loops.
    if (::lstat(path.c_str(), &st) != 0) fail(fmt::format("lstat {}: {}", path.native(), std::strerror(errno)));
    bool companion = false;
    bool database = isDatabaseFile(path, databases, companion);
    // Side files come and go with database connections, so their presence says nothing about the
    // state being compared.
    if (database && companion) continue;
    // The mask keeps the permission, setuid, setgid and sticky bits; the file type goes into Type.
    EntryState entry{.Mode = st.st_mode & 07777, .Uid = st.st_uid, .Gid = st.st_gid};
    if (S_ISDIR(st.st_mode)) {
      entry.Type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      entry.Type = 'l';
      // readlink adds no terminator and returns the length, so the buffer is cut to what was
      // written.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) fail(fmt::format("readlink {}: {}", path.native(), std::strerror(errno)));
      target.resize(static_cast<std::size_t>(n));
      entry.Content = norm(std::move(target));
    } else if (S_ISREG(st.st_mode)) {
      // Two databases with equal rows can differ in their bytes, so a fixed text stands in here.
      // Presence, mode and owner are still compared, and captureRows handles the rows.
      entry.Content = database ? "<database, compared by its rows>" : norm(readAll(path));
    } else {
      entry.Type = 'o';
    }
    std::string key = norm(path.lexically_relative(root).string());
    // Two names can become equal once a pattern has replaced the part that differs. The second
    // would overwrite the first and hide it from Diff, so this is an error.
    if (out.Files.contains(key)) {
      fail(fmt::format("{} and another entry both read as {}: narrow the volatile patterns", path.native(), key));
    }
    out.Files[key] = std::move(entry);
    // Goes down by the real path; the normalised key serves just as a name in the result.
    if (S_ISDIR(st.st_mode)) walk(root, path, databases, norm, out);
  }
}

// With n at 0 the pointer is not touched, which matters because SQLite returns null for an empty
// blob.
std::string hex(const void* data, int n) {
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (int i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// A table name cannot be bound as a parameter, so it is quoted, with inner quotes doubled: a"b
// becomes "a""b".
std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Every row of one statement's result, one text per row.
using CellReader = std::function<std::string(std::string)>;

// A row reads like "id=1 | name=x". The rows come back sorted, so storage order does not matter
// and Diff can use set_difference on them. cell, when given, sees text values alone.
std::vector<std::string> rowsOf(sqlite3* db, const std::string& sql, const Normaliser& norm,
                                const CellReader& cell = {}) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    fail(fmt::format("preparing {}: {}", sql, sqlite3_errmsg(db)));
  }
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) row += " | ";
      row += sqlite3_column_name(st, i);
      row += '=';
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: row += "NULL"; break;
        case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(st, i)); break;
        case SQLITE_FLOAT: row += fmt::format("{}", sqlite3_column_double(st, i)); break;
        case SQLITE_BLOB: row += "x'" + hex(sqlite3_column_blob(st, i), sqlite3_column_bytes(st, i)) + "'"; break;
        default: {
          // The length is passed explicitly, so text with embedded zero bytes is kept whole.
          std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                           static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
          // cell gets the text as stored, and the normaliser then works on what cell returns.
          row += norm(cell ? cell(std::move(text)) : std::move(text));
        }
      }
    }
    out.push_back(std::move(row));
  }
  // The loop also ends on an error. Without this test a failed read would pass for a shorter
  // table.
  if (rc != SQLITE_DONE) fail(fmt::format("reading {}: {}", sql, sqlite3_errmsg(db)));
  sqlite3_finalize(st);
  std::ranges::sort(out);
  return out;
}

// Files its results under "name:table" keys. A database that does not exist gets the single key
// "name:" with one row, "absent", so its absence is compared too.
void captureRows(const fs::path& root, const fs::path& path, const Normaliser& norm, const CellReader& cell,
                 HostState& out) {
  const std::string name = norm(path.lexically_relative(root).string());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) fail(fmt::format("lstat {}: {}", path.native(), std::strerror(errno)));
    out.Rows[name + ":"] = {"absent"};
    return;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed. The
    // message belongs to that handle, so it is copied first.
    std::string why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    fail(fmt::format("opening {}: {}", path.native(), why));
  }
  out.Rows[name + ":sqlite_schema"] = rowsOf(db, "SELECT type, name, sql FROM sqlite_schema", norm);
  // Tables that SQLite keeps for itself, such as sqlite_sequence, are left out.
  for (const std::string& table :
       rowsOf(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", norm)) {
    // rowsOf puts the column name in front, so "name=users" has to be cut back to "users".
    std::string t = table.substr(std::strlen("name="));
    out.Rows[name + ":" + t] = rowsOf(db, "SELECT * FROM " + quoteIdent(t), norm, cell);
  }
  sqlite3_close(db);
}

// A file a unit runs, by a digest of its bytes as the normaliser reads them.
std::string describeFile(const RunFile& f, const Normaliser& norm) {
  if (f.Path.empty()) return "none";
  // The digest is taken after normalising, so a file that mentions the root hashes alike under two
  // roots. Twelve hex digits keep the line short.
  return norm(f.Path) + (f.Bytes ? " sha256:" + Sha256Hex(norm(*f.Bytes)).substr(0, 12) : " (absent)");
}

}  // namespace

// The parts are joined with ", ", and Diff splits on that same separator to show the ones that
// changed, so the two must stay in step.
std::string DescribeRuns(const UnitRuns& r, const Normaliser& norm) {
  std::string out = fmt::format("unit text sha256:{}, executable {}, config {}",
                                Sha256Hex(norm(r.Unit)).substr(0, 12), describeFile(r.Executable, norm),
                                describeFile(r.Config, norm));
  for (const RunFile& f : r.Reads) out += ", reads " + describeFile(f, norm);
  return out;
}

namespace {

// Four octal digits with leading zeros: 0644, or 4755 with the setuid bit.
std::string mode(const EntryState& e) { return fmt::format("{:04o}", e.Mode); }

std::string kind(const EntryState& e) {
  switch (e.Type) {
    case 'd': return "directory";
    case 'l': return "link";
    case 'f': return "file";
    default: return "special file";
  }
}

// The texts around the first difference, escaped, so a line shows where two
// long texts part.
std::string excerpt(const std::string& s, std::size_t at) {
  // Shows up to 120 bytes, beginning 40 before the difference: at 100 gives bytes 60 to 179. at
  // must not exceed the size of s, or substr throws; textDiff keeps to that.
  std::size_t from = at > 40 ? at - 40 : 0;
  std::string part = s.substr(from, 120);
  std::string out = from > 0 ? "…" : "";
  // Unsigned, so bytes from 0x80 up, as in UTF-8 text, are copied as they are and not taken for
  // control characters.
  for (unsigned char c : part) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (from + part.size() < s.size()) out += "…";
  return "«" + out + "»";
}

// When one text begins with the other, the position is the shorter one's length: "abc" against
// "abcd" differs from byte 3.
std::string textDiff(const std::string& want, const std::string& got) {
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  return fmt::format("differ from byte {}: want {}, got {}", at, excerpt(want, at), excerpt(got, at));
}

std::string showEntry(const EntryState& e) {
  std::string out = fmt::format("{} {} {}:{}", kind(e), mode(e), e.Uid, e.Gid);
  if (e.Type == 'l') out += " → " + e.Content;
  if (e.Type == 'f') out += " " + excerpt(e.Content, 0);
  return out;
}

std::string showOptional(const std::optional<std::string>& s) { return s ? excerpt(*s, 0) : "none"; }

}  // namespace

// Trailing slashes are cut, so the root "/tmp/x/" also matches the text "/tmp/x"; a root of "/" is
// kept. The patterns are compiled once here, and an invalid one throws std::regex_error.
Normaliser::Normaliser(const fs::path& root, const std::vector<Volatile>& volatiles)
    : root_(root.lexically_normal().string()) {
  while (root_.size() > 1 && root_.ends_with('/')) root_.pop_back();
  for (const Volatile& v : volatiles) volatiles_.emplace_back(std::regex(v.Pattern), v.ReadsAs);
}

// The root is replaced first and the patterns follow in their given order, so a pattern sees
// "<root>" and the results of those before it.
std::string Normaliser::operator()(std::string text) const {
  // "<root>" is 6 characters long, so the search goes on behind the inserted text and does not
  // look at it again.
  for (std::size_t at = text.find(root_); !root_.empty() && at != std::string::npos;
       at = text.find(root_, at + 6)) {
    text.replace(at, root_.size(), "<root>");
  }
  for (const auto& [re, readsAs] : volatiles_) text = std::regex_replace(text, re, readsAs);
  return text;
}

// A database shows up twice: as a file entry with its mode and owner from walk, and by its rows
// from captureRows. With units null, Units and Lingering keep their defaults.
HostState Capture(const fs::path& root, const FakeServiceManager* units, const std::vector<fs::path>& databases,
                  const Normaliser& norm, const CellReader& cell) {
  HostState out;
  walk(root, root, databases, norm, out);
  for (const fs::path& db : databases) captureRows(root, db, norm, cell, out);
  if (units != nullptr) {
    for (const auto& [name, u] : units->Units()) {
      UnitState s{.Active = u.Active, .Enabled = u.Enabled, .Reloaded = units->Reloaded(name)};
      if (u.File) s.File = norm(*u.File);
      for (const auto& [dropIn, text] : u.DropIns) s.DropIns[dropIn] = norm(text);
      // Runs stays unset when the manager has nothing to tell; Diff shows that as "nothing".
      if (auto runs = units->RunsOf(name)) s.Runs = DescribeRuns(*runs, norm);
      out.Units[name] = std::move(s);
    }
    out.Lingering = units->lingering;
  }
  return out;
}

std::vector<std::string> Diff(const HostState& want, const HostState& got) {
  std::vector<std::string> out;
  // The union of both sides' paths, so each is visited once and in sorted order. A path missing
  // from one map is therefore sure to be in the other, which makes the dereferences below valid.
  std::set<std::string> paths;
  for (const auto& [p, _] : want.Files) paths.insert(p);
  for (const auto& [p, _] : got.Files) paths.insert(p);
  for (const std::string& p : paths) {
    auto w = want.Files.find(p);
    auto g = got.Files.find(p);
    if (g == got.Files.end()) {
      out.push_back(fmt::format("{}: missing (want {})", p, showEntry(w->second)));
    } else if (w == want.Files.end()) {
      out.push_back(fmt::format("{}: unexpected {}", p, showEntry(g->second)));
    } else if (w->second.Type != g->second.Type) {
      out.push_back(fmt::format("{}: want {}, got {}", p, showEntry(w->second), showEntry(g->second)));
    } else {
      const EntryState& a = w->second;
      const EntryState& b = g->second;
      if (a.Mode != b.Mode) out.push_back(fmt::format("{}: mode want {}, got {}", p, mode(a), mode(b)));
      if (a.Uid != b.Uid || a.Gid != b.Gid) {
        out.push_back(fmt::format("{}: owner want {}:{}, got {}:{}", p, a.Uid, a.Gid, b.Uid, b.Gid));
      }
      if (a.Content != b.Content) {
        out.push_back(fmt::format("{}: {} {}", p, a.Type == 'l' ? "link targets" : "bytes", textDiff(a.Content, b.Content)));
      }
    }
  }

  std::set<std::string> units;
  for (const auto& [u, _] : want.Units) units.insert(u);
  for (const auto& [u, _] : got.Units) units.insert(u);
  for (const std::string& u : units) {
    // A unit known to one side alone is compared with a default UnitState, so it is reported
    // through the fields that differ from those defaults.
    UnitState none;
    auto w = want.Units.find(u);
    auto g = got.Units.find(u);
    const UnitState& a = w == want.Units.end() ? none : w->second;
    const UnitState& b = g == got.Units.end() ? none : g->second;
    // A byte position makes sense just when both texts exist; otherwise the one there is gets
    // shown against "none".
    if (a.File != b.File) {
      out.push_back(a.File && b.File ? fmt::format("unit {}: file {}", u, textDiff(*a.File, *b.File))
                                     : fmt::format("unit {}: file want {}, got {}", u, showOptional(a.File),
                                                   showOptional(b.File)));
    }
    if (a.Active != b.Active) out.push_back(fmt::format("unit {}: active want {}, got {}", u, a.Active, b.Active));
    if (a.Enabled != b.Enabled) {
      out.push_back(fmt::format("unit {}: enabled want {}, got {}", u, a.Enabled, b.Enabled));
    }
    // When Active differs, that line is already out and would explain a difference in Runs, so it
    // is not reported twice.
    if (a.Runs != b.Runs && a.Active == b.Active) {
      // Only the parts that differ: which file it was started on.
      auto parts = [](const std::optional<std::string>& r) {
        std::vector<std::string> out;
        std::string s = r.value_or("nothing");
        // Splits "unit text sha256:ab, executable none, config none" into three parts. The last
        // has no comma after it and ends the loop.
        for (std::size_t at = 0;;) {
          std::size_t comma = s.find(", ", at);
          out.push_back(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
          if (comma == std::string::npos) break;
          at = comma + 2;
        }
        return out;
      };
      std::vector<std::string> want = parts(a.Runs), got = parts(b.Runs);
      std::vector<std::string> wantOnly, gotOnly;
      // Parts found on both sides are dropped, so a unit whose config alone changed shows one part
      // for each side.
      for (const auto& w : want) if (std::ranges::find(got, w) == got.end()) wantOnly.push_back(w);
      for (const auto& g : got) if (std::ranges::find(want, g) == want.end()) gotOnly.push_back(g);
      out.push_back(fmt::format("unit {}: runs what it was started on, want {}, got {}", u, fmt::join(wantOnly, ", "),
                                fmt::join(gotOnly, ", ")));
    }
    if (a.Reloaded != b.Reloaded) {
      out.push_back(b.Reloaded ? fmt::format("unit {}: reloaded, but a change was wanted still waiting", u)
                               : fmt::format("unit {}: changed since the last daemon-reload", u));
    }
    std::set<std::string> dropIns;
    for (const auto& [d, _] : a.DropIns) dropIns.insert(d);
    for (const auto& [d, _] : b.DropIns) dropIns.insert(d);
    for (const std::string& d : dropIns) {
      auto dw = a.DropIns.find(d);
      auto dg = b.DropIns.find(d);
      if (dg == b.DropIns.end()) {
        out.push_back(fmt::format("unit {}: drop-in {} missing", u, d));
      } else if (dw == a.DropIns.end()) {
        out.push_back(fmt::format("unit {}: unexpected drop-in {} {}", u, d, excerpt(dg->second, 0)));
      } else if (dw->second != dg->second) {
        out.push_back(fmt::format("unit {}: drop-in {} {}", u, d, textDiff(dw->second, dg->second)));
      }
    }
  }
  if (want.Lingering != got.Lingering) {
    out.push_back(fmt::format("lingering accounts want [{}], got [{}]", fmt::join(want.Lingering, ", "),
                              fmt::join(got.Lingering, ", ")));
  }

  std::set<std::string> tables;
  for (const auto& [t, _] : want.Rows) tables.insert(t);
  for (const auto& [t, _] : got.Rows) tables.insert(t);
  for (const std::string& t : tables) {
    // A table on one side alone is compared with no rows, so all its rows are listed. An empty one
    // adds no line here but still shows in the sqlite_schema rows.
    static const std::vector<std::string> kNone;
    auto w = want.Rows.find(t);
    auto g = got.Rows.find(t);
    const auto& a = w == want.Rows.end() ? kNone : w->second;
    const auto& b = g == got.Rows.end() ? kNone : g->second;
    std::vector<std::string> missing, extra;
    // Needs both sides sorted, which rowsOf sees to. Duplicates count: a row wanted twice and
    // found once is reported missing once.
    std::ranges::set_difference(a, b, std::back_inserter(missing));
    std::ranges::set_difference(b, a, std::back_inserter(extra));
    for (const auto& r : missing) out.push_back(fmt::format("rows {}: missing {}", t, excerpt(r, 0)));
    for (const auto& r : extra) out.push_back(fmt::format("rows {}: unexpected {}", t, excerpt(r, 0)));
  }
  return out;
}

}  // namespace hovrel::testkit::matrix
