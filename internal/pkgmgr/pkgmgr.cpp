/*
 * Turns the ID in os-release into a distribution, that into a family, and the family into command
 * lines for the package tools. Each manager call reads the file again through readOSRelease, so
 * the manager's state is just a path and a runner function. Calls that run a tool go through
 * Detect and FamilyOf, which look at the exact ID; DetectFamily alone falls back on ID_LIKE.
 * Arguments are checked before the first command starts, and commands go out through the injected
 * runner, in production RunProcess.
 */
#include "internal/pkgmgr/pkgmgr.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/ranges.h>

#include "internal/base/gotext.hpp"

namespace hovrel::pkgmgr {

namespace {

// The longest line os-release may hold, as a line scanner with a 64 KiB
// buffer sees it: the line and its terminator must fit.
constexpr std::size_t kMaxLine = 64 * 1024 - 1;

struct osRelease {
  std::string ID;
  std::string VersionID;
  std::string IDLike;
};

// Values are taken as written apart from one pair of matching outer quotes;
// nothing inside is unescaped.
std::string unquoteOSRelease(std::string_view v) {
  std::string s = base::TrimSpace(v);
  // The length test keeps a lone quote from counting as both ends of a pair: it is returned as it
  // stands, while "" becomes empty and "9.4' keeps both marks because they differ.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

// Lines without '=' and keys other than the three are skipped, which also disposes of comments: "#
// ID=debian" gives the key "# ID". A repeated key overwrites the earlier value.
void takeLine(std::string_view line, osRelease& rel) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key = base::TrimSpace(line.substr(0, eq));
  std::string_view value = line.substr(eq + 1);
  if (key == "ID") {
    rel.ID = unquoteOSRelease(value);
  } else if (key == "VERSION_ID") {
    rel.VersionID = unquoteOSRelease(value);
  } else if (key == "ID_LIKE") {
    rel.IDLike = unquoteOSRelease(value);
  }
}

// Closes the descriptor on every way out of the reader, errors included. Copying is deleted
// because a second owner would close the same number again, which may by then belong to another
// file.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() { ::close(fd_); }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

// Keeps in pending whatever has no newline yet, so a line may span several 8192-byte blocks. An
// overlong line fails the whole read, even when ID was already found, and the fields gathered so
// far are dropped.
base::Result<osRelease> readOSRelease(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Failf("pkgmgr: opening {}: {}", path, base::Error::FromErrno(errno, "open", path));
  }
  fdCloser closer(fd);
  osRelease rel;
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that arrives before any data is no failure; the read is simply tried again.
      if (errno == EINTR) continue;
      return base::Failf("pkgmgr: reading {}: {}", path,
                         base::Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // start is the first byte not yet handed on. With "ID=a\nVER" the loop passes on "ID=a", sets
    // start to 5 and leaves "VER" for the next block.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      // Leaving here puts the overlong line at the front of pending once the erase is done, where
      // the check below finds it.
      if (nl - start > kMaxLine) break;
      takeLine(std::string_view(pending).substr(start, nl - start), rel);
      start = nl + 1;
    }
    pending.erase(0, start);
    // A line that cannot end within the limit stops the reading, as it
    // would in any line scanner with a bounded buffer.
    auto nl = pending.find('\n');
    // A line of 65535 bytes passes and one of 65536 fails. The check also bounds memory: pending
    // cannot outgrow the limit by more than one block.
    if ((nl == std::string::npos ? pending.size() : nl) > kMaxLine) {
      return base::Failf("pkgmgr: reading {}: {}", path,
                         base::Error("bufio.Scanner: token too long"));
    }
  }
  if (!pending.empty()) takeLine(pending, rel);
  return rel;
}

// The match is exact and case-sensitive, so "Ubuntu" is Unknown. A new distribution must also be
// added to String and FamilyOf, whose default branches would otherwise answer unknown.
Distro distroFromID(std::string_view id) {
  if (id == "debian") return Distro::Debian;
  if (id == "ubuntu") return Distro::Ubuntu;
  if (id == "rocky") return Distro::Rocky;
  if (id == "almalinux") return Distro::AlmaLinux;
  if (id == "opensuse-leap") return Distro::OpenSUSELeap;
  if (id == "alpine") return Distro::Alpine;
  return Distro::Unknown;
}

// The first known word from the left decides: "ubuntu debian" passes over ubuntu, which is not
// listed, and gives Debian. Trailing white space yields an empty word that matches nothing and
// ends the loop.
Family familyFromIDLike(std::string_view idLike) {
  std::size_t i = 0;
  while (i < idLike.size()) {
    while (i < idLike.size() && std::isspace(static_cast<unsigned char>(idLike[i]))) ++i;
    std::size_t j = i;
    while (j < idLike.size() && !std::isspace(static_cast<unsigned char>(idLike[j]))) ++j;
    std::string_view tok = idLike.substr(i, j - i);
    if (tok == "rhel" || tok == "fedora") return Family::RHEL;
    if (tok == "suse") return Family::SUSE;
    if (tok == "debian") return Family::Debian;
    i = j;
  }
  return Family::Unknown;
}

base::Error unsupported() { return base::Error::FromSentinel(ErrUnsupportedDistro); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

struct installStep {
  std::string Name;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
};

// Builds the commands in the order they must run and starts none of them. The family is judged
// before the package list, so an unsupported host gets the sentinel error even with no packages.
// One blank name rejects the whole list; other names are passed on untrimmed.
base::Result<std::vector<installStep>> installSteps(Family f,
                                                    const std::vector<std::string>& pkgs) {
  if (f != Family::Debian && f != Family::RHEL && f != Family::SUSE && f != Family::Alpine) {
    return base::Fail(unsupported());
  }
  auto building = [](std::string_view why) {
    return base::Failf("pkgmgr: building install command: {}", base::Error(std::string(why)));
  };
  if (pkgs.empty()) return building("pkgmgr: no packages to install");
  for (const auto& p : pkgs) {
    if (blank(p)) return building("pkgmgr: empty package name");
  }
  auto with = [&pkgs](std::vector<std::string> head) {
    head.insert(head.end(), pkgs.begin(), pkgs.end());
    return head;
  };
  switch (f) {
    case Family::Debian: {
      // apt-get must never stop to ask (debconf) under a worker with no
      // terminal.
      std::vector<std::string> env{"DEBIAN_FRONTEND=noninteractive"};
      return std::vector<installStep>{
          {"apt-get", {"update", "-q"}, env},
          {"apt-get", with({"install", "-y", "-q", "--no-install-recommends"}), env}};
    }
    // dnf fetches expired metadata by itself while installing, so there is no separate refresh
    // step.
    case Family::RHEL:
      return std::vector<installStep>{{"dnf", with({"install", "-y"}), {}}};
    case Family::SUSE:
      return std::vector<installStep>{{"zypper", {"--non-interactive", "refresh"}, {}},
                                      {"zypper", with({"--non-interactive", "install"}), {}}};
    default:
      return std::vector<installStep>{{"apk", {"update"}, {}}, {"apk", with({"add"}), {}}};
  }
}

// The fields do not change after construction. An empty runner is enough for the methods that only
// read os-release; the others would throw std::bad_function_call on calling it.
class hostManager final : public Manager {
 public:
  hostManager(std::string osReleasePath, RunFunc run)
      : osReleasePath_(std::move(osReleasePath)), runCommand_(std::move(run)) {}

  base::Status AddYumRepo(const base::Context& ctx, const std::string& url) override {
    auto d = Detect();
    if (!d) return base::Fail(d.error());
    // Checked before the family, so a blank URL is reported as such even on Debian.
    if (blank(url)) return base::Failf("pkgmgr: empty repo URL");
    installStep step;
    switch (FamilyOf(*d)) {
      case Family::RHEL:
        step = {"dnf", {"config-manager", "--add-repo", url}, {}};
        break;
      case Family::SUSE:
        step = {"zypper", {"--non-interactive", "addrepo", url}, {}};
        break;
      default:
        return base::Fail(unsupported());
    }
    return runCommand_(ctx, step.Name, step.Args, step.Env).status;
  }

  base::Result<Distro> Detect() override {
    auto rel = readOSRelease(osReleasePath_);
    if (!rel) return base::Fail(rel.error());
    return distroFromID(rel->ID);
  }

  base::Result<Family> DetectFamily() override {
    auto rel = readOSRelease(osReleasePath_);
    if (!rel) return base::Fail(rel.error());
    // A known ID settles the family, and ID_LIKE is then not looked at.
    if (Distro d = distroFromID(rel->ID); d != Distro::Unknown) return FamilyOf(d);
    return familyFromIDLike(rel->IDLike);
  }

  base::Result<std::string> DistroVersionID() override {
    auto rel = readOSRelease(osReleasePath_);
    if (!rel) return base::Fail(rel.error());
    return rel->VersionID;
  }

  base::Status Install(const base::Context& ctx,
                       const std::vector<std::string>& packages) override {
    // Uses Detect, not DetectFamily: a host known only through ID_LIKE counts as Unknown here and
    // is refused by installSteps.
    auto d = Detect();
    if (!d) return base::Fail(d.error());
    auto steps = installSteps(FamilyOf(*d), packages);
    if (!steps) return base::Fail(steps.error());
    for (const auto& s : *steps) {
      // The first failure ends the run, so a failed or cancelled refresh is not followed by an
      // install.
      if (auto st = runCommand_(ctx, s.Name, s.Args, s.Env).status; !st) return st;
    }
    return base::Ok();
  }

  base::Result<bool> IsInstalled(const std::string& pkg) override {
    auto d = Detect();
    if (!d) return base::Fail(d.error());
    if (blank(pkg)) return base::Failf("pkgmgr: empty package name");
    const Family f = FamilyOf(*d);
    std::string name;
    std::vector<std::string> args;
    switch (f) {
      case Family::Debian:
        name = "dpkg-query";
        args = {"-W", "-f=${db:Status-Status}", pkg};
        break;
      case Family::RHEL:
      case Family::SUSE:
        name = "rpm";
        args = {"-q", pkg};
        break;
      case Family::Alpine:
        name = "apk";
        args = {"info", "-e", pkg};
        break;
      default:
        return base::Fail(unsupported());
    }
    // A query tool that fails or is missing only means the package is not
    // there; the check is advisory and has nothing to cancel.
    base::RunResult res = runCommand_(base::Context::Background(), name, args, {});
    // The status word must match exactly, because dpkg still knows a removed package whose
    // configuration remains and reports "config-files" for it. For rpm and apk the exit status is
    // the answer.
    if (f == Family::Debian) return base::TrimSpace(res.output.out) == "installed";
    return res.status.has_value();
  }

 private:
  std::string osReleasePath_;
  RunFunc runCommand_;
};

std::string joinArgs(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

}  // namespace

// Every name except "unknown" is the ID that distroFromID maps back to the same value. The default
// branch also catches integers cast from outside the enum.
std::string_view String(Distro d) {
  switch (d) {
    case Distro::Debian:
      return "debian";
    case Distro::Ubuntu:
      return "ubuntu";
    case Distro::Rocky:
      return "rocky";
    case Distro::AlmaLinux:
      return "almalinux";
    case Distro::OpenSUSELeap:
      return "opensuse-leap";
    case Distro::Alpine:
      return "alpine";
    default:
      return "unknown";
  }
}

std::string_view String(Family f) {
  switch (f) {
    case Family::Debian:
      return "debian-family";
    case Family::RHEL:
      return "rhel-family";
    case Family::SUSE:
      return "suse-family";
    case Family::Alpine:
      return "alpine-family";
    default:
      return "unknown-family";
  }
}

Family FamilyOf(Distro d) {
  switch (d) {
    case Distro::Debian:
    case Distro::Ubuntu:
      return Family::Debian;
    case Distro::Rocky:
    case Distro::AlmaLinux:
      return Family::RHEL;
    case Distro::OpenSUSELeap:
      return Family::SUSE;
    case Distro::Alpine:
      return Family::Alpine;
    default:
      return Family::Unknown;
  }
}

// Keeps the two streams apart so that warnings on stderr cannot disturb a caller that parses
// stdout, as IsInstalled does. On failure only the status is reworded; both outputs stay in the
// result.
base::RunResult RunProcess(const base::Context& ctx, const std::string& name,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) {
  base::RunResult res = base::Run(
      ctx,
      base::Command{
          .name = name, .args = args, .extraEnv = extraEnv, .mode = base::OutputMode::Separate});
  if (!res.status) {
    std::string stderrText = base::TrimSpace(res.output.err);
    res.status = stderrText.empty()
                     ? base::Failf("pkgmgr: {} {}: {}", name, joinArgs(args), res.status.error())
                     : base::Failf("pkgmgr: {} {}: {}\nstderr: {}", name, joinArgs(args),
                                   res.status.error(), stderrText);
  }
  return res;
}

std::shared_ptr<Manager> NewHostManager(std::string osReleasePath, RunFunc run) {
  return std::make_shared<hostManager>(std::move(osReleasePath), std::move(run));
}

std::shared_ptr<Manager> New() { return NewHostManager(std::string(kOSReleasePath), RunProcess); }

}  // namespace hovrel::pkgmgr
