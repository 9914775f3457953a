/*
 * Resolves which SECRET_KEY Gitea runs with, rewrites the key file that a SECRET_KEY_URI names,
 * and backs up and restores that file and the secrets file. Resolving goes from app.ini through
 * the *_URI parser to a reader passed in by the caller, so the same rules serve the live file and
 * one not yet in place. A rewrite opens the key file's parent directory once and does its checks,
 * backup and replacement relative to that handle. Rollbacks need the backup path and exactly what
 * the run wrote, and they report trouble as warnings on the Op instead of returning errors.
 */
#include "internal/core/secrets/keysource.hpp"
#include "internal/secrets/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/core/core.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/gitea/unit.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;

struct fileURL {
  std::string Scheme;
  std::string RequestURI;  // path, then "?" and the query when there is one
};

// What Gitea's URL parser takes from a *_URI value: the scheme and the
// request URI it then opens. Percent escapes are checked but kept as
// written, since Gitea opens the escaped form too.
base::Result<fileURL> parseURL(std::string_view raw) {
  // The bytes are read as unsigned, so those from 0x80 up pass and a UTF-8 path is accepted; as
  // signed values they would count as below 0x20.
  for (unsigned char ch : raw) {
    if (ch < 0x20 || ch == 0x7f) return base::Failf("parse {}: invalid control character in URL", base::Quote(raw));
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    // The length test comes first so that a cut-off escape is refused before the two digits are
    // read: for "/k%4" the percent sign is at 2, and 2 + 2 reaches the size of 4.
    if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      return base::Failf("parse {}: invalid URL escape {}", base::Quote(raw),
                         base::Quote(raw.substr(i, std::min<size_t>(3, raw.size() - i))));
    }
  }
  fileURL u;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(raw[i]);
    if (std::isalpha(ch)) continue;
    if (i > 0 && (std::isdigit(ch) || ch == '+' || ch == '-' || ch == '.')) continue;
    if (ch == ':') {
      if (i == 0) return base::Failf("parse {}: missing protocol scheme", base::Quote(raw));
      u.Scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The fragment goes before the query is looked for, so a question mark behind a # does not start
  // one: "/k#a?b" becomes "/k".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  bool hasQuery = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    // A question mark with nothing after it is dropped: "/k?" gives "/k".
    hasQuery = !query.empty();
    rest = rest.substr(0, q);
  }
  // What stands between the two slashes and the next one is the host. The query is already cut off
  // here, so a slash inside it cannot be taken for the start of the path. "///k" leaves "/k", and
  // "//host" without a path becomes "/".
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (rest.empty()) rest = "/";
  }
  u.RequestURI = std::string(rest);
  if (hasQuery) u.RequestURI += "?" + std::string(query);
  return u;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast before the call.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where the kernel says a held directory is: every link on the way to it
// already resolved, and no name looked up again.
std::string realPath(const base::Dir& d) {
  char buf[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(d.Descriptor());
  ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts a long target without an error, so a result that fills
  // the whole buffer counts as cut off. The fallback is the directory's own path, tidied as text
  // but with its links not resolved.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return d.Path().lexically_normal().string();
  return std::string(buf, static_cast<size_t>(n));
}

// The real path of a directory named by the Core's own paths, resolved as
// the layer resolves it: a link the service account planted on the way
// would otherwise widen what counts as inside.
std::string realDir(const std::string& path) {
  if (path.empty()) return "";
  auto d = base::Dir::Open(path);
  // A directory that cannot be opened gives an empty string, which within treats as a root that
  // contains nothing. A failure here therefore narrows what is allowed and does not widen it.
  return d ? realPath(*d) : "";
}

// Compares text alone, so both arguments have to be resolved already. A directory lies within
// itself.
bool within(const std::string& dir, const std::string& root) {
  if (root.empty()) return false;
  std::string r = root;
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  // The added slash keeps out siblings that share a prefix: for /etc/gitea, "/etc/gitea/keys"
  // matches and "/etc/gitea2" does not. The root "/" gets no second slash, since no resolved path
  // starts with "//".
  return dir == r || dir.starts_with(r == "/" ? r : r + "/");
}

}  // namespace

namespace {

// The file a *_URI value names, as Gitea would open it.
base::Result<std::string> uriFile(std::string_view section, std::string_view uriKey, const std::string& uri) {
  auto u = parseURL(uri);
  if (!u) return base::Failf("parsing [{}] {} ({}): {}", section, uriKey, uri, u.error());
  if (lower(u->Scheme) != "file") {
    return base::Failf("[{}] {} has unsupported URI scheme {} (only {} is supported, matching Gitea)", section,
                       uriKey, base::Quote(u->Scheme), base::Quote("file"));
  }
  // Gitea would open a relative name against its own working directory,
  // which is not ours: reading it here would judge some other file.
  if (!u->RequestURI.starts_with('/')) {
    return base::Failf("[{}] {} ({}) names a relative path — use an absolute file:/// URL", section, uriKey,
                       uri);
  }
  return std::move(u->RequestURI);
}

// Reads the file again on each call and keeps nothing, so a lookup made after app.ini was edited
// sees the new settings.
base::Result<config::Document> readAppINI(const Core& c) {
  const std::string& path = c.paths().Config;
  auto text = base::ReadRegularFile(path);
  if (!text) return base::Failf("reading {}: {}", path, text.error());
  auto doc = config::ParseBytes(*text);
  if (!doc) return base::Failf("parsing {}: {}", path, doc.error());
  return std::move(*doc);
}

base::Result<std::string> readLiveFile(const std::string& path) { return base::ReadRegularFile(path); }

}  // namespace

base::Result<secretKeyOrigin> loadGiteaSecretResolved(const config::Document& doc, std::string_view section,
                                                      std::string_view uriKey, std::string_view key) {
  return loadGiteaSecretResolved(doc, section, uriKey, key, readLiveFile);
}

base::Result<secretKeyOrigin> loadGiteaSecretResolved(const config::Document& doc, std::string_view section,
                                                      std::string_view uriKey, std::string_view key,
                                                      const secretFileReader& read) {
  // As Gitea reads them: an inline comment ends the value, and %(NAME)s
  // takes another key's.
  std::string uri = doc.GiteaValue(section, uriKey);
  std::string value = doc.GiteaValue(section, key);
  // An empty value counts as unset on both sides. The conflict is reported before a file is
  // opened, so it shows even when the URI names a missing one.
  if (!uri.empty() && !value.empty()) {
    return base::Failf(
        "[{}] {} and {} are both set — Gitea allows only one of the two (modules/setting/security "
        "loadSecret); fix app.ini before rotating SECRET_KEY",
        section, uriKey, key);
  }
  // The value may be empty here, when neither key is set. That is no error at this level;
  // giteaSecretKeyOrigin is the one that puts in the fallback.
  if (uri.empty()) return secretKeyOrigin{value, false, ""};
  auto file = uriFile(section, uriKey, uri);
  if (!file) return file.error();
  const std::string& path = *file;
  auto text = read(path);
  if (!text) {
    // ELOOP can also come from a link further up the path, so the name itself is looked at before
    // the error is marked as kKeyFileIsLink. The other failures keep the reader's plain message.
    if (text.error().HasErrno(ELOOP) && base::IsSymlinkAt(path)) {
      return base::Fail(text.error().Wrap(
          kKeyFileIsLink,
          fmt::format("reading [{}] {} ({}): it is a symbolic link in a directory that another account can write, "
                      "and hovrel reads no key through it — put the key file itself at {}",
                      section, uriKey, path, path)));
    }
    return base::Failf("reading [{}] {} ({}): {}", section, uriKey, path, text.error());
  }
  // Whitespace around the key is not part of it: "the-key\r\n" yields "the-key". This is what lets
  // writeNewSecretKeyURIFile end the file with a line feed without changing the key.
  std::string trimmed = base::TrimSpace(*text);
  if (trimmed.empty()) {
    return base::Failf(
        "[{}] {} ({}) is empty — Gitea treats an empty *_URI file as a fatal misconfiguration, not \"unset\"",
        section, uriKey, path);
  }
  return secretKeyOrigin{std::move(trimmed), true, path};
}

base::Result<std::string> loadGiteaSecret(const config::Document& doc, std::string_view section,
                                          std::string_view uriKey, std::string_view key) {
  auto o = loadGiteaSecretResolved(doc, section, uriKey, key);
  if (!o) return o.error();
  return std::move(o->Value);
}

base::Result<secretKeyOrigin> currentGiteaSecretKeyOrigin(const Core& c) {
  auto doc = readAppINI(c);
  // Trouble with app.ini itself is passed on as it is; the "resolving SECRET_KEY: " prefix is put
  // on failures of the key lookup.
  if (!doc) return doc.error();
  return giteaSecretKeyOrigin(*doc, readLiveFile);
}

base::Result<secretKeyOrigin> giteaSecretKeyOrigin(const config::Document& doc, const secretFileReader& read) {
  auto o = loadGiteaSecretResolved(doc, "security", "SECRET_KEY_URI", "SECRET_KEY", read);
  if (!o) return base::Failf("resolving SECRET_KEY: {}", o.error());
  // An empty key file has failed before this point, so an empty value means that neither key is
  // set. FromURI stays false, which tells a caller there is no key file to rewrite.
  if (o->Value.empty()) return secretKeyOrigin{std::string(gitea::kFallbackSecretKey), false, ""};
  return std::move(*o);
}

std::string currentSecretKeyURIFile(const Core& c) {
  auto doc = readAppINI(c);
  if (!doc) return "";
  // Whether SECRET_KEY is set as well is not looked at, so a path returned from here can still
  // fail when the key is resolved.
  const std::string uri = doc->GiteaValue("security", "SECRET_KEY_URI");
  if (uri.empty()) return "";
  auto file = uriFile("security", "SECRET_KEY_URI", uri);
  return file ? *file : "";
}

base::Result<std::string> currentGiteaSecretKey(const Core& c) {
  auto o = currentGiteaSecretKeyOrigin(c);
  if (!o) return o.error();
  return std::move(o->Value);
}

std::string utcStamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // gmtime_r fills this local value instead of a buffer shared by the process, so calls on several
  // threads do not disturb each other.
  std::tm tm {};
  ::gmtime_r(&t, &tm);
  // A four-digit year takes 16 characters and the terminator, as in 20261214T193005Z.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return stamp;
}

// The stamp goes down to seconds, so the same path gives the same name twice within one second.
std::string secretKeyBackupName(const std::string& path, std::chrono::system_clock::time_point now) {
  return path + "." + utcStamp(now) + ".bak";
}

base::Result<serviceAccount> lookupServiceAccount(const Core& c) {
  auto acct = c.host().lookupUser(std::string(kServiceAccount));
  if (!acct) return base::Failf("looking up the {} user: {}", kServiceAccount, acct.error());
  // The ids arrive as text. One that does not parse is an error and must not turn into 0, which
  // would mean root.
  auto uid = base::ParseDecimal<uid_t>(acct->Uid);
  if (!uid) return base::Failf("parsing the uid of {}: invalid number {}", kServiceAccount, acct->Uid);
  auto gid = base::ParseDecimal<gid_t>(acct->Gid);
  if (!gid) return base::Failf("parsing the gid of {}: invalid number {}", kServiceAccount, acct->Gid);
  return serviceAccount{*uid, *gid};
}

namespace {

base::AtomicWriteOptions ownedBy(const std::optional<serviceAccount>& owner) {
  base::AtomicWriteOptions opts;
  // Without an owner the options keep their own defaults, which is how a restore goes ahead when
  // the account could not be looked up.
  if (owner) {
    opts.uid = owner->Uid;
    opts.gid = owner->Gid;
  }
  return opts;
}

// Turns the failed step into a message. Steps on the new file name the temporary path, while
// creating and chowning name the key file, the path an operator knows.
base::Error keyWriteError(const std::string& path, const base::WriteFailure& f) {
  const std::string tmp = f.temp.string();
  switch (f.step) {
    case base::WriteStep::Create:
      return base::Errorf("creating temp file next to {}: {}", path, f.err);
    case base::WriteStep::Write:
      return base::Errorf("writing {}: {}", tmp, f.err);
    case base::WriteStep::Sync:
      return base::Errorf("fsyncing {}: {}", tmp, f.err);
    case base::WriteStep::Close:
      return base::Errorf("closing {}: {}", tmp, f.err);
    case base::WriteStep::Own:
      return base::Errorf("chowning {}: {}", path, f.err);
    case base::WriteStep::Mode:
      return base::Errorf("chmod {}: {}", tmp, f.err);
    case base::WriteStep::Rename:
    case base::WriteStep::SyncDir:
      return base::Errorf("renaming {} -> {}: {}", tmp, path, f.err);
  }
  // Reached by a step that the switch does not list. Leaving out a default label lets the compiler
  // point at an enumerator nobody handled.
  return base::Errorf("writing {}: {}", tmp, f.err);
}

// The key file is replaced, never rewritten in place, with its owner set
// on the new file before it takes the name: a link or a hard link planted
// there is replaced, and nothing else is ever handed to the service account.
std::expected<void, base::WriteFailure> writeKeyFileAt(const base::DirEntry& at, std::string_view data,
                                                       const std::optional<serviceAccount>& owner) {
  // With mode 0600 the owner decides who can read the key besides root, so Gitea depends on the
  // owner passed in here.
  return at.Parent.WriteFileSteps(at.Name, data, 0600, ownedBy(owner));
}

base::Status refuseKeyFile(const std::string& path, const std::string& why) {
  return base::Failf("refusing to rewrite the SECRET_KEY_URI file {}: {}", path, why);
}

// The checks on the key file as it stands in its held directory.
base::Status checkKeyFileAt(const Core& c, const base::DirEntry& at, const std::string& path) {
  // Stat has to describe the name itself and not what a link points to, or the symbolic link test
  // below could not match.
  auto st = at.Parent.Stat(at.Name);
  if (!st) return base::Failf("refusing to rewrite the SECRET_KEY_URI file {}: {}", path, st.error());
  if (S_ISLNK(st->st_mode)) return refuseKeyFile(path, "it is a symbolic link");
  if (!S_ISREG(st->st_mode)) return refuseKeyFile(path, "it is not a regular file");
  // A rename replaces one name, so a second hard link would go on holding the old key.
  if (st->st_nlink > 1) return refuseKeyFile(path, fmt::format("it has {} links", st->st_nlink));
  // A file owned by root needs no account lookup. For another owner a failed lookup counts as a
  // refusal, because nothing then shows that the uid belongs to the service.
  if (st->st_uid != 0) {
    auto service = lookupServiceAccount(c);
    if (!service || service->Uid != st->st_uid) {
      return refuseKeyFile(path, fmt::format("it is owned by uid {}, not root or the service user", st->st_uid));
    }
  }
  const std::string iniDir = fs::path(c.paths().Config).parent_path().string();
  const std::string workDir = c.paths().WorkDir;
  const std::string dir = realPath(at.Parent);
  // One of the two roots is enough. All the paths compared are resolved ones, while the message
  // shows the directories as they are configured.
  if (!within(dir, realDir(iniDir)) && !within(dir, realDir(workDir))) {
    return refuseKeyFile(path, fmt::format("it lies outside {} and {}", iniDir, workDir));
  }
  return base::Ok();
}

// "<name>.<stamp>.bak" beside the key file, root's alone.
base::Result<std::string> backupKeyFileAt(const base::DirEntry& at, const std::string& path,
                                          std::chrono::system_clock::time_point now) {
  // The bytes are kept untrimmed, so a restore brings back the same file and not just the same
  // key.
  auto text = at.Parent.ReadFile(at.Name);
  if (!text) return base::Failf("reading {} for backup: {}", path, text.error());
  // The full path is for messages and for the caller; the write below uses its last part, relative
  // to the held directory.
  const std::string backup = secretKeyBackupName(path, now);
  // Through a new file and a rename: never through a link planted at the
  // backup's name, never keeping an older file's mode.
  if (auto s = at.Parent.WriteFile(fs::path(backup).filename().string(), *text, 0600); !s) {
    return base::Failf("writing backup {}: {}", backup, s.error());
  }
  return backup;
}

// A backup this family wrote beside the file it belongs to is read from the
// directory already held.
base::Result<std::string> readBackupBeside(const base::DirEntry& at, const std::string& path,
                                           const std::string& backup) {
  // The parents are compared as text, so a backup whose path is spelled differently is opened by
  // its full path instead.
  if (fs::path(backup).parent_path() == fs::path(path).parent_path()) {
    return at.Parent.ReadFile(fs::path(backup).filename().string());
  }
  return base::ReadRegularFile(backup);
}

}  // namespace

base::Status checkSecretKeyURIFile(const Core& c, const std::string& path) {
  auto at = base::Dir::OpenParent(path);
  if (!at) return base::Failf("refusing to rewrite the SECRET_KEY_URI file {}: {}", path, at.error());
  // The handle is closed on return, so a pass describes that moment and no later one.
  // writeNewSecretKeyURIFile repeats the checks under the handle it then writes through.
  return checkKeyFileAt(c, *at, path);
}

base::Result<secretKeyURIWrite> writeNewSecretKeyURIFile(const Core& c, const secretKeyOrigin& origin,
                                                         const std::string& newKey, const WallClock& now) {
  // Filled in when the key came from a file, so this function expects an origin whose FromURI is
  // true.
  const std::string& path = origin.URIPath;
  auto at = base::Dir::OpenParent(path);
  if (!at) return base::Failf("refusing to rewrite the SECRET_KEY_URI file {}: {}", path, at.error());
  // Whatever can refuse the rewrite comes before the first change on disk, so a refusal leaves
  // neither a backup nor a new key behind.
  if (auto s = checkKeyFileAt(c, *at, path); !s) return s.error();
  // Gitea cannot read a root-owned key: without its account nothing is written.
  auto owner = lookupServiceAccount(c);
  if (!owner) return base::Failf("chowning {}: {}", path, owner.error());
  auto backup = backupKeyFileAt(*at, path, now());
  if (!backup) return base::Failf("backing up {}: {}", path, backup.error());
  // A later rollback must be given exactly these bytes as wrote, line feed included. Given the
  // bare key, it would take the file for someone else's and leave it alone.
  if (auto w = writeKeyFileAt(*at, newKey + "\n", *owner); !w) {
    // keyWriteError already words this step as "chowning <path>", the same wording as a failed
    // account lookup above, so no second prefix is added.
    if (w.error().step == base::WriteStep::Own) return base::Fail(keyWriteError(path, w.error()));
    return base::Failf("writing {}: {}", path, keyWriteError(path, w.error()));
  }
  return secretKeyURIWrite{path, *backup};
}

void rollbackSecretKeyURIFile(Op& op, const std::string& path, const std::string& backup, const std::string& wrote) {
  op.Warn(fmt::format("rotate: restoring {} -> {}", backup, path));
  auto at = base::Dir::OpenParent(path);
  if (!at) {
    op.Warn(fmt::format("rotate: restoring SECRET_KEY_URI file failed: {}", at.error()));
    return;
  }
  // The bytes are compared as they are, without trimming, and a file that cannot be read counts as
  // changed.
  if (auto now = at->Parent.ReadFile(at->Name); !now || *now != wrote) {
    op.LeftAlone(path);
    return;
  }
  // Read before anything is written: without a readable backup the rollback ends with the new key
  // still in place.
  auto old = readBackupBeside(*at, path, backup);
  if (!old) {
    op.Warn(fmt::format("rotate: reading SECRET_KEY_URI backup failed: {}", old.error()));
    return;
  }
  // The old key goes back even where the service account cannot be given
  // it: the warning then says what is left to do.
  std::optional<base::Error> notOwned;
  auto owner = lookupServiceAccount(*op.core());
  if (!owner) notOwned = owner.error();
  auto w = writeKeyFileAt(*at, *old, owner ? std::optional(*owner) : std::nullopt);
  // Only a failed change of owner is worth a second try, since the write without an owner skips
  // that step. If the lookup had failed, the first write was already made without one.
  if (!w && owner && w.error().step == base::WriteStep::Own) {
    notOwned = w.error().err;
    w = writeKeyFileAt(*at, *old, std::nullopt);
  }
  if (!w) {
    op.Warn(fmt::format("rotate: restoring SECRET_KEY_URI file failed: {}", keyWriteError(path, w.error())));
    return;
  }
  // Reached once the old key is back in place, so this warning concerns its ownership alone.
  if (notOwned) op.Warn(fmt::format("rotate: chowning restored {}: {}", path, *notOwned));
}

void restartGiteaAfterURIRollback(Op& op) {
  // The new context does not descend from the operation's, so the restart also runs after the
  // operation was cancelled.
  auto restarted = withOwnDeadline(
      [&](const base::Context& ctx) { return op.core()->deps().Units->Restart(ctx, gitea::kUnitName); });
  if (auto s = restarted; !s) {
    op.Warn(fmt::format("rotate: restarting gitea.service after SECRET_KEY_URI rollback: {}", s.error()));
  }
}

base::Result<std::string> backupSecretsINI(const std::string& path) {
  auto at = base::Dir::OpenParent(path);
  if (!at) {
    // A missing directory is treated like a missing file: there is nothing to back up, and the
    // empty path says so.
    if (at.error().IsNotFound()) return std::string();
    return at.error();
  }
  auto text = at->Parent.ReadFile(at->Name);
  if (!text) {
    if (text.error().IsNotFound()) return std::string();
    return text.error();
  }
  std::string backup = path + ".bak";
  // The name carries no time stamp, so each run replaces the backup of the one before.
  if (auto s = at->Parent.WriteFile(at->Name + ".bak", *text, 0640); !s) return s.error();
  return backup;
}

base::Status restoreSecretsINI(const std::string& backup, const std::string& path,
                               const std::optional<serviceAccount>& owner) {
  // backupSecretsINI returns an empty path when there was no file, so callers have to sort out
  // that case before they come here.
  if (backup.empty()) return base::Failf("core: restoreSecretsINI: empty backup path");
  auto text = base::ReadRegularFile(backup);
  if (!text) return text.error();
  // Replaced, not rewritten in place, and handed over before it takes the
  // name: a link planted at the path is not followed.
  base::AtomicWriteOptions opts = ownedBy(owner);
  // Syncs the directory as well, since a crash could otherwise lose the rename although the new
  // file's data is on disk.
  opts.fsyncDir = true;
  return base::WriteFileAtomic(path, *text, 0640, opts);
}

void restoreSecretsINIWarning(Op& op, const std::string& backup, const secrets::Secrets& wrote,
                              std::string_view prefix) {
  const std::string& path = op.core()->paths().Secrets;
  // The comparison is between parsed secrets and not file text, unlike the one for the key file,
  // so wrote is the value that was saved.
  if (auto now = secrets::Read(path); !now || *now != wrote) {
    op.LeftAlone(path);
    return;
  }
  auto owner = lookupServiceAccount(*op.core());
  // A failed account lookup does not stop the restore. The file then goes back without being
  // handed over, and the warning below follows once it is in place.
  if (auto s = restoreSecretsINI(backup, path, owner ? std::optional(*owner) : std::nullopt); !s) {
    op.Warn(fmt::format("{}: restoring secrets failed: {}", prefix, s.error()));
    return;
  }
  if (!owner) op.Warn(fmt::format("{}: chowning restored {}: {}", prefix, path, owner.error()));
}

void rollbackSecretsINIOnly(Op& op, const std::string& backup, const secrets::Secrets& wrote) {
  op.Warn(fmt::format("rotate: restoring {} → {}", backup, op.core()->paths().Secrets));
  restoreSecretsINIWarning(op, backup, wrote, "rotate");
}

std::map<std::string, std::string> mergeSecretVars(const std::map<std::string, std::string>& vars,
                                                   const secrets::Secrets& s) {
  std::map<std::string, std::string> out = vars;
  // Assignment overwrites, so a secret wins over a variable of the same name. A key whose secret
  // is empty still gets an entry, so a template that names it finds it defined.
  for (const auto& key : secrets::AllKeys()) out[key] = s.Get(key);
  return out;
}

}  // namespace hovrel::core
