/*
 * Carries out host operations with system calls and child processes, and hands them out as one
 * table of functions that RealHostFuncs fills. Owner changes by account go from the name to its
 * ids and then to chown, so nothing is touched when the lookup fails. Commands go through
 * base::Run, which returns their output together with a status. The network part binds listeners,
 * resolves names and lists interface addresses. The functions share no state, and failures come
 * back as results whose wording the tests compare literally.
 */
#include "internal/adapters/hostfuncs.hpp"

// The real host functions: accounts, owners, executables, addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/gotext.hpp"
#include "internal/base/process.hpp"
#include "internal/base/regularfile.hpp"

namespace hovrel::adapters {

using ports::Account;
using ports::Closer;
using ports::CmdOutput;
using ports::HostFuncs;

namespace {

base::Result<Account> lookupAccount(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // Holds the strings that pw points to, so it has to live until the last use of pw below.
  std::vector<char> buf(16384);
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  // getpwnam_r returns the error number itself and does not promise to set errno. A return of 0
  // with no entry found means that the user does not exist.
  if (rc != 0) return base::Failf("user: lookup username {}: {}", name, base::Error::FromErrno(rc));
  if (found == nullptr) return base::Failf("user: unknown user {}", name);
  Account acct{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid), pw.pw_dir, {}};
  // Room for 64 groups, which is enough for most accounts; the loop grows it when it is not.
  std::vector<gid_t> groups(64);
  for (;;) {
    // Goes in as the room available and comes back as the number of groups. An account in 100
    // groups fails the first call with n at 100, the list grows to 100, and the second call fills
    // it.
    int n = static_cast<int>(groups.size());
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
      // Drops the unused slots, which would otherwise be reported as group 0.
      groups.resize(static_cast<size_t>(n));
      break;
    }
    // n now says how many there are; a list that keeps growing is not ours to chase.
    if (static_cast<size_t>(n) <= groups.size() || n > (1 << 16)) {
      return base::Failf("user: lookup groups of {}: too many groups", name);
    }
    groups.resize(static_cast<size_t>(n));
  }
  // The primary group is in the list too, because getgrouplist adds the gid it is given.
  for (gid_t g : groups) acct.GroupIds.push_back(std::to_string(g));
  return acct;
}

base::Result<std::string> lookupGroup(const std::string& name) {
  struct group gr {};
  struct group* found = nullptr;
  // Must hold the group's member names as well. An entry that does not fit makes getgrnam_r return
  // ERANGE, which is reported as a failed lookup and not as an unknown group.
  std::vector<char> buf(16384);
  int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Failf("group: lookup groupname {}: {}", name, base::Error::FromErrno(rc));
  if (found == nullptr) return base::Failf("group: unknown group {}", name);
  return std::to_string(gr.gr_gid);
}

// Account carries its ids as text while chown takes numbers, so the owner changes below pass both
// ids through here.
base::Result<int> parseID(const std::string& text) {
  auto v = base::ParseDecimal<int>(text);
  if (!v) return base::Failf("strconv.Atoi: parsing {}: invalid syntax", base::Quote(text));
  return *v;
}

// Follows a symbolic link at path, as chown does; ChownFileNoFollow is the variant that does not.
// By the rules of chown, an id of -1 leaves that owner or group as it is.
base::Status chownPath(const std::string& path, int uid, int gid) {
  int rc;
  do {
    rc = ::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  } while (rc != 0 && errno == EINTR);
  // errno still belongs to the chown that ended the loop, as nothing has run in between.
  if (rc != 0) return base::Fail(base::Error::FromErrno(errno, "chown", path));
  return base::Ok();
}

// Both ids are known before the path is touched, so a failed lookup leaves the owner unchanged.
// The messages name the account, which a bare chown error would not.
base::Status chownToAccount(const std::string& account, const std::string& path) {
  auto acct = lookupAccount(account);
  if (!acct) return base::Failf("looking up the {} user: {}", account, acct.error());
  auto uid = parseID(acct->Uid);
  if (!uid) return base::Failf("parsing the uid of {}: {}", account, uid.error());
  auto gid = parseID(acct->Gid);
  if (!gid) return base::Failf("parsing the gid of {}: {}", account, gid.error());
  return chownPath(path, *uid, *gid);
}

// The same for a file a less trusted account can replace: opened without
// following a link, owner changed on that descriptor.
base::Status chownFileToAccount(const std::string& account, const std::string& path) {
  auto acct = lookupAccount(account);
  if (!acct) return base::Failf("looking up the {} user: {}", account, acct.error());
  auto uid = parseID(acct->Uid);
  if (!uid) return base::Failf("parsing the uid of {}: {}", account, uid.error());
  auto gid = parseID(acct->Gid);
  if (!gid) return base::Failf("parsing the gid of {}: {}", account, gid.error());
  return ChownFileNoFollow(path, *uid, *gid);
}

CmdOutput runCombined(const base::Context& ctx, std::string exe, std::vector<std::string> args,
                      std::optional<base::Credential> runAs = std::nullopt) {
  base::Command cmd{.name = std::move(exe),
                    .args = std::move(args),
                    .mode = base::OutputMode::Combined,
                    .credential = std::move(runAs)};
  // The output is returned whether or not the command succeeded, so a caller can show what a
  // failing command printed.
  auto r = base::Run(ctx, cmd);
  return {std::move(r.output.out), std::move(r.status)};
}

// A bound listener; closing it frees the address again.
class tcpListener final : public Closer {
 public:
  // Takes over the descriptor, which from here on is closed by this object alone.
  explicit tcpListener(int fd) : fd_(fd) {}
  ~tcpListener() override { (void)Close(); }
  base::Status Close() override {
    // Makes a second Close do nothing. The destructor calls it again after an explicit Close, when
    // the same number may already belong to another open file.
    if (fd_ < 0) return base::Ok();
    int rc = ::close(fd_);
    // Cleared before the result is checked, because Linux releases the descriptor even when close
    // reports an error.
    fd_ = -1;
    if (rc != 0) return base::Fail(base::Error::FromErrno(errno, "close", "tcp"));
    return base::Ok();
  }

 private:
  int fd_;
};

// "host:port" with an optional bracketed IPv6 host; an empty host means all addresses.
base::Result<std::unique_ptr<Closer>> listenTCP(const std::string& address) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:3000"
  // splits into "[::1]" and "3000", and the brackets are then removed.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::Failf("listen tcp {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE turns the null host into the wildcard address and has no effect when a host is
  // given. AI_NUMERICSERV makes a service name such as "http" an error instead of looking it up.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Failf("listen tcp {}: {}", address, gai_strerror(rc));
  // Frees the list on each way out below, including the return from inside the loop.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int lastErr = 0;
  // A name may resolve to several addresses. The first that can be bound and listened on wins, and
  // if none can, the message carries the last error.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    // Lets the port be bound again while old connections on it are still in TIME_WAIT. A port with
    // a live listener is still refused.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
      return std::unique_ptr<Closer>(new tcpListener(fd));
    }
    // Saved at once, because the close that follows may overwrite errno.
    lastErr = errno;
    ::close(fd);
  }
  return base::Failf("listen tcp {}: bind: {}", address, base::Error::FromErrno(lastErr));
}

// An address that is neither IPv4 nor IPv6 gives an empty string, which lookupHost leaves out of
// its list.
std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

base::Result<std::vector<std::string>> lookupHost(const base::Context& ctx, const std::string& host) {
  // getaddrinfo cannot be interrupted; the lookup runs on its own thread so a
  // cancelled caller is not held up by a slow resolver.
  auto task = std::make_shared<std::packaged_task<base::Result<std::vector<std::string>>()>>([host] {
    // The task has its own copy of host and touches nothing of the caller's, because it may still
    // be running after lookupHost has returned.
    addrinfo hints{};
    // Without a socket type the resolver lists each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      return base::Result<std::vector<std::string>>(
          base::Failf("lookup {}: {}", host, rc == EAI_NONAME ? "no such host" : gai_strerror(rc)));
    }
    std::vector<std::string> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      auto t = addrText(ai->ai_addr);
      // Keeps the resolver's order and drops repeats.
      if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    freeaddrinfo(res);
    return base::Result<std::vector<std::string>>(std::move(out));
  });
  auto fut = task->get_future();
  // The thread holds its own reference to the task, so a caller that gives up early leaves it
  // something valid to finish. Unlike a future from std::async, this one does not block when it is
  // destroyed.
  std::thread([task] { (*task)(); }).detach();
  // Looks at the context after each 50 ms without a result, so a cancel is noticed within about
  // that time. A result that is already there is returned even if the context has ended.
  while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (auto e = ctx.Err()) return base::Failf("lookup {}: {}", host, *e);
  }
  return fut.get();
}

// Counts the bits set in the mask: a first byte of 255 followed by zeros gives 8. No mask, or one
// of another family, gives 0.
int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// Addresses as "ip/prefix", the form the doctor compares with host names.
base::Result<std::vector<std::string>> interfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::Failf("route ip+net: {}", base::Error::FromErrno(errno));
  }
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, and reading its family would then go through
    // a null pointer.
    if (i->ifa_addr == nullptr) continue;
    // Linux also lists link-level entries here, which have no IP text.
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    out.push_back(fmt::format("{}/{}", addrText(i->ifa_addr), prefixLength(i->ifa_netmask)));
  }
  freeifaddrs(list);
  return out;
}

base::Result<std::string> selfBinaryPath() {
  std::error_code ec;
  // Follows the link to the file itself, so the caller gets the path of the running executable and
  // not the one under /proc.
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "readlink", "/proc/self/exe"));
  return p.string();
}

base::Status selfVerify(const base::Context& ctx, const std::string& path, const ports::SelfUpdateVersion& want) {
  auto r = runCombined(ctx, path, {"--version"});
  if (!r.status) return base::Failf("running {} --version: {}", path, r.status.error());
  // The version may stand anywhere in standard output or standard error. An empty want only checks
  // that the executable runs and exits without an error.
  if (!want.empty() && r.out.find(want) == std::string::npos) {
    return base::Failf("expected version {} in output, got {}", want, base::Quote(base::TrimSpace(r.out)));
  }
  return base::Ok();
}

// Standard output is the generated config, so the two streams are kept apart and a log line cannot
// end up in it. On failure the partial output comes back with the error, so the status has to be
// checked before the text is used.
CmdOutput runGenerateConfig(const base::Context& ctx, const std::string& exe,
                            const std::optional<base::Credential>& runAs, const std::string& dir) {
  base::Command cmd{.name = exe,
                    .args = {"generate-config"},
                    .dir = dir,
                    .mode = base::OutputMode::Separate,
                    .credential = runAs};
  auto r = base::Run(ctx, cmd);
  if (r.status) return {std::move(r.output.out), base::Ok()};
  auto stderrText = base::TrimSpace(r.output.err);
  // White space alone counts as no message, which avoids an error ending in a bare "stderr:" line.
  if (stderrText.empty()) {
    return {std::move(r.output.out), base::Failf("gitea-runner generate-config: {}", r.status.error())};
  }
  return {std::move(r.output.out),
          base::Failf("gitea-runner generate-config: {}\nstderr: {}", r.status.error(), stderrText)};
}

}  // namespace

base::Status ChownFileNoFollow(const std::string& path, int uid, int gid) {
  return base::ChangeRegularFileNoFollow(path, {.Owner = static_cast<uid_t>(uid), .Group = static_cast<gid_t>(gid)});
}

HostFuncs RealHostFuncs() {
  HostFuncs h;
  // Uses the variant that follows links, unlike the one for the runner's files below.
  h.chownToService = [](const std::string& path) { return chownToAccount("git", path); };
  h.chownFileToRunner = [](const std::string& path) { return chownFileToAccount("gitea-runner", path); };
  h.chownTo = chownPath;
  h.runDocker = [](const base::Context& ctx, const std::vector<std::string>& args) {
    // Takes no credential, and "docker" without a path is looked up in PATH.
    return runCombined(ctx, "docker", args);
  };
  h.runBinary = [](const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                   const std::optional<base::Credential>& runAs) { return runCombined(ctx, exe, args, runAs); };
  h.runGenerateConfig = runGenerateConfig;
  h.lookPath = [](const std::string& name) { return base::LookPath(name); };
  h.lookupUser = lookupAccount;
  h.lookupGroup = lookupGroup;
  h.selfBinaryPath = selfBinaryPath;
  h.selfVerify = selfVerify;
  h.listenTCP = listenTCP;
  h.lookupHost = lookupHost;
  h.interfaceAddrs = interfaceAddrs;
  return h;
}

}  // namespace hovrel::adapters
