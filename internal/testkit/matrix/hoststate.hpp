#pragma once
// What an operation can change on a test's host, captured so that two runs
// on two fresh fixtures compare: every entry below a temporary root (type,
// bytes, mode, owner, link target), the fake service manager's units (with
// what each running one was started on, and whether it was reloaded), and
// the rows of SQLite databases. Names and texts are normalised first: the
// root's own path reads "<root>", and the test's volatile patterns (a backup
// id, a time stamp in a name) read as their replacement.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "internal/testkit/ops/servicemanager.hpp"

namespace hovrel::testkit::matrix {

struct EntryState {
  char Type = 'f';  // 'f' file, 'd' directory, 'l' symbolic link, 'o' anything else
  mode_t Mode = 0;  // permission bits with setuid, setgid and sticky
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Content;  // a file's bytes, a link's target; normalised
  friend bool operator==(const EntryState&, const EntryState&) = default;
};

struct UnitState {
  std::optional<std::string> File;
  bool Active = false;
  bool Enabled = false;
  std::map<std::string, std::string> DropIns;
  // What the running unit was started on (its loaded text, executable and
  // config file, by digest), normalised; none while it is down. A run that
  // puts the old bytes back must also restart what runs the new ones.
  std::optional<std::string> Runs;
  // No change to the unit file or a drop-in waits for a daemon-reload.
  bool Reloaded = true;
  friend bool operator==(const UnitState&, const UnitState&) = default;
};

struct HostState {
  std::map<std::string, EntryState> Files;  // by path relative to the root
  std::map<std::string, UnitState> Units;
  std::vector<std::string> Lingering;
  // By "<database path>:<table>": every row as text, sorted; a database
  // that does not exist is the one row "absent" under "<database path>:".
  std::map<std::string, std::vector<std::string>> Rows;
  friend bool operator==(const HostState&, const HostState&) = default;
};

// A pattern whose matches differ from run to run, and what they read as.
struct Volatile {
  std::string Pattern;  // ECMAScript regular expression
  std::string ReadsAs;
};

class Normaliser {
 public:
  Normaliser(const std::filesystem::path& root, const std::vector<Volatile>& volatiles);
  std::string operator()(std::string text) const;

 private:
  std::string root_;
  std::vector<std::pair<std::regex, std::string>> volatiles_;
};

// The host as it is now. units may be null. A database file is compared by
// its rows, not its bytes; its journal, WAL and shared-memory files are left
// out, since SQLite creates and drops them as it likes.
// cell, when given, reads each text cell of a database before norm does.
HostState Capture(const std::filesystem::path& root, const FakeServiceManager* units,
                  const std::vector<std::filesystem::path>& databases, const Normaliser& norm,
                  const std::function<std::string(std::string)>& cell = {});

// What a running unit was started on, as UnitState::Runs reads it.
std::string DescribeRuns(const UnitRuns& runs, const Normaliser& norm);

// One line per difference, saying what was wanted and what was found; empty
// when the two are equal.
std::vector<std::string> Diff(const HostState& want, const HostState& got);

}  // namespace hovrel::testkit::matrix
