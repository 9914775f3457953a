/*
 * Starts one MariaDB and one PostgreSQL server per test binary on demand and hands tests a pointer
 * to the connection details. Control runs from the public functions into shared() or
 * stopOrStart(), which lock a slot for that kind of server; the first request with the programs
 * installed builds a process object there, and its outcome, good or bad, is kept for later
 * requests. The constructor prepares a data directory, spawns the server, polls it with a client
 * query and then creates the login. Stop and Start act on that same object, so directory, port and
 * login outlive a restart.
 */
#include "internal/testkit/dbservers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/testkit/ci.hpp"

namespace hovrel::testkit {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInstallDB = "/usr/bin/mariadb-install-db";
constexpr const char* kMariaDBD = "/usr/sbin/mariadbd";
constexpr const char* kMariaDBClient = "/usr/bin/mariadb";
constexpr const char* kPGBin = "/usr/lib/postgresql/15/bin";
// Bounds stopServer as well: a server still running after this long gets SIGKILL.
constexpr auto kStartTimeout = std::chrono::seconds(60);

// Leaves server null, which is what callers test for. Fatal under CI only, so a developer without
// the package sees a skip and CI cannot lose the tests silently.
template <class S>
DBServer<S> missing(std::string_view package) {
  DBServer<S> r;
  r.problem = fmt::format("{} is not installed (scripts/setup --tests installs it)", package);
  r.fatal = UnderCI();
  return r;
}

// Binds to port 0, which the zeroed address gives, so the kernel picks an unused port; getsockname
// then tells which one. The socket is closed before returning, because the server has to bind the
// port itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("testkit: socket: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("testkit: finding a free port: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// A short directory: Unix socket paths must stay under 108 bytes, so this
// ignores a long TMPDIR.
std::string shortTempDir(const char* prefix) {
  std::string tmpl = fmt::format("/tmp/{}-XXXXXX", prefix);
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("testkit: mkdtemp: " + std::string(std::strerror(errno)));
  }
  return tmpl;
}

struct Identity {
  uid_t uid;
  gid_t gid;
};

// Runs argv with output to logPath; the exit status, or -1 when it could
// not run. As `who` when given.
int run(const std::vector<std::string>& argv, const std::string& logPath,
        std::optional<Identity> who = std::nullopt) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Opened before the identity changes, so an account that may not write the log still inherits
    // a usable descriptor. O_APPEND lets the server and the setup commands share one log without
    // overwriting each other.
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    if (who) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups. 126 tells this failure from 127, a failed exec.
      if (::setgroups(0, nullptr) != 0 || ::setgid(who->gid) != 0 || ::setuid(who->uid) != 0) _exit(126);
    }
    // After the change of identity: a credential change clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A signal handler in the test process can interrupt the wait, so EINTR tries again; giving up
  // there would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal has no exit status and counts as -1, so callers that compare with 0
  // see a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Like run, but returns at once with the child still running; the caller has to stop and reap it.
// The child gets its own process group, so a Ctrl-C at the terminal does not reach the server
// directly. A failed exec is not reported here: the child exits with 127 and waitReady notices
// that it is gone.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath, std::optional<Identity> who) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("testkit: fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::setpgid(0, 0);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    if (who) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(who->gid) != 0 || ::setuid(who->uid) != 0) _exit(126);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Keeps error messages short: of a 5000-byte log, the bytes from 3000 on are returned. A file that
// cannot be opened gives an empty text.
std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() > 2000) all = all.substr(all.size() - 2000);
  return all;
}

// Signals the server and waits until it has exited; pid is -1 afterwards.
void stopServer(pid_t& pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // WNOHANG makes this a poll every 50 ms, so the deadline can be checked; the successful call
  // also reaps the child.
  while (::waitpid(pid, nullptr, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The pid may be reused by the system once reaped. With -1, a second Stop or the destructor
  // sends no signal to a stranger.
  pid = -1;
}

// Used by the destructors. The server gets about 5 seconds (100 polls of 50 ms) to end after
// SIGTERM, then SIGKILL. The directory is removed only after that, so that the server is not still
// writing into it.
void stopAndRemove(pid_t pid, const std::string& dir) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        // Marks the child as reaped, so the SIGKILL below is skipped.
        pid = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

// Retries cmd until it succeeds, the server exits, or the start times out.
void waitReady(pid_t server, const std::vector<std::string>& cmd, const std::string& log,
               std::optional<Identity> who, const char* what) {
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    // The probe's output goes to a file of its own, so the many refused connections during start
    // do not push the server's messages out of tail(log).
    if (run(cmd, log + ".probe", who) == 0) return;
    // Checked after each failed probe, so a server that dies on a bad option is reported at once
    // and not after the full timeout.
    if (::waitpid(server, nullptr, WNOHANG) == server) {
      throw std::runtime_error(fmt::format("testkit: {} exited during start:\n{}", what, tail(log)));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(fmt::format("testkit: {} did not start in time:\n{}", what, tail(log)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Owns one mariadbd, its directory and the command lines needed to start it again. The constructor
// throws when a step fails, so a finished object has answered a query and has the login.
class MariaDBProcess {
 public:
  MariaDBProcess() {
    dir_ = shortTempDir("hovrel-mariadb");
    std::string data = dir_ + "/data";
    std::string log = dir_ + "/server.log";
    info_.Socket = dir_ + "/mysqld.sock";
    info_.Port = freePort();
    // Not the machine's /tmp: the server names its temporary files after its
    // process id, which a server of another test run in another PID
    // namespace may share, and then one deletes the other's files.
    const std::string tmp = dir_ + "/tmp";
    fs::create_directories(tmp);
    // Creates the system tables in the data directory, which mariadbd needs before its first
    // start. Root is set to log in through the Unix socket, so the client calls below need no
    // password.
    if (run({kInstallDB, "--no-defaults", "--user=root", "--datadir=" + data, "--tmpdir=" + tmp,
             "--skip-test-db", "--auth-root-authentication-method=socket"},
            log) != 0) {
      throw std::runtime_error("testkit: mariadb-install-db failed:\n" + tail(log));
    }
    log_ = log;
    // Kept in a member because Start runs the same command again, with the same data, socket and
    // port. Flushing the log at each commit is turned off for speed, as this data need not survive
    // a crash.
    argv_ = {kMariaDBD, "--no-defaults", "--user=root", "--datadir=" + data, "--tmpdir=" + tmp,
             "--socket=" + info_.Socket,
             "--port=" + std::to_string(info_.Port), "--bind-address=127.0.0.1",
             "--pid-file=" + dir_ + "/mysqld.pid", "--skip-log-bin", "--innodb-buffer-pool-size=32M",
             "--innodb-flush-log-at-trx-commit=0", "--skip-name-resolve"};
    pid_ = spawn(argv_, log, std::nullopt);
    std::vector<std::string> client = {kMariaDBClient, "--no-defaults", "-uroot", "--socket=" + info_.Socket};
    // Builds a client command for one statement. It goes to execv as a single argument with no
    // shell between, so it needs no shell quoting.
    auto sql = [&](const std::string& stmt) {
      std::vector<std::string> c = client;
      c.push_back("-e");
      c.push_back(stmt);
      return c;
    };
    probe_ = sql("SELECT 1");
    waitReady(pid_, probe_, log, std::nullopt, "mariadbd");
    // Two accounts, because a socket client counts as localhost while a TCP client is matched by
    // its address, which '%' covers. The quotes keep the semicolon and hash in the password from
    // ending the statement or starting a comment.
    std::string setup = fmt::format(
        "CREATE USER '{0}'@'%' IDENTIFIED BY '{1}'; CREATE USER '{0}'@'localhost' IDENTIFIED BY '{1}';"
        "GRANT ALL PRIVILEGES ON *.* TO '{0}'@'%'; GRANT ALL PRIVILEGES ON *.* TO '{0}'@'localhost';"
        "CREATE DATABASE gitea;",
        kDBUser, kDBPassword);
    if (run(sql(setup), log) != 0)
      throw std::runtime_error("testkit: creating the MariaDB login failed:\n" + tail(log));
  }
  ~MariaDBProcess() { stopAndRemove(pid_, dir_); }
  const MariaDBServer& info() const { return info_; }
  void Stop() { stopServer(pid_, SIGTERM); }
  // Expects Stop to have run, since pid_ is overwritten. No setup is repeated: the login and
  // databases are in the data directory.
  void Start() {
    pid_ = spawn(argv_, log_, std::nullopt);
    waitReady(pid_, probe_, log_, std::nullopt, "mariadbd");
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  MariaDBServer info_;
  std::vector<std::string> argv_, probe_;
  std::string log_;
};

// The PostgreSQL counterpart of MariaDBProcess, with the same sequence of steps. The server and
// its psql clients run as the postgres account, so that identity is kept for Start.
class PostgresProcess {
 public:
  PostgresProcess() {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("testkit: the postgres account is missing");
    // Copied at once, because getpwnam returns static storage that a later lookup may overwrite.
    Identity pg{pw->pw_uid, pw->pw_gid};
    // PostgreSQL refuses to run as root: its directories belong to postgres.
    dir_ = shortTempDir("hovrel-pg");
    std::string data = dir_ + "/data";
    info_.SocketDir = dir_ + "/sock";
    std::string log = dir_ + "/server.log";
    info_.Log = log;
    fs::create_directories(info_.SocketDir);
    // Must come before initdb, which runs as postgres and creates the data directory inside dir_.
    for (const std::string& p : {dir_, info_.SocketDir}) {
      if (::chown(p.c_str(), pg.uid, pg.gid) != 0) throw std::runtime_error("testkit: chown " + p);
    }
    ::chmod(dir_.c_str(), 0755);
    std::string bin = kPGBin;
    if (run({"/usr/sbin/runuser", "-u", "postgres", "--", bin + "/initdb", "-D", data, "-U", "postgres",
             "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "-E", "UTF8"},
            log) != 0) {
      throw std::runtime_error("testkit: initdb failed:\n" + tail(log));
    }
    {
      // Replaces the rules initdb wrote; the first matching line wins. The postgres role enters
      // over the socket without a password, which the probe and setup rely on, while other roles
      // need theirs. The inner block closes the file, so the rules are on disk before the server
      // starts and reads them.
      std::ofstream hba(data + "/pg_hba.conf", std::ios::trunc);
      hba << "local all postgres trust\n"
             "local all all scram-sha-256\n"
             "host all all 127.0.0.1/32 scram-sha-256\n";
    }
    info_.Port = freePort();
    log_ = log;
    who_ = pg;
    argv_ = {bin + "/postgres", "-D", data, "-k", info_.SocketDir, "-p", std::to_string(info_.Port),
             "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
             "full_page_writes=off", "-c", "log_connections=on"};
    pid_ = spawn(argv_, log, pg);
    // A host that begins with a slash is a socket directory to psql, so these calls match the
    // "local" rules. -X skips any psqlrc file.
    auto psql = [&](const std::string& db, const std::string& stmt) {
      return std::vector<std::string>{bin + "/psql",
                                      "-X",
                                      "-q",
                                      "-v",
                                      "ON_ERROR_STOP=1",
                                      "-h",
                                      info_.SocketDir,
                                      "-p",
                                      std::to_string(info_.Port),
                                      "-U",
                                      "postgres",
                                      "-d",
                                      db,
                                      "-c",
                                      stmt};
    };
    probe_ = psql("postgres", "SELECT 1");
    waitReady(pid_, probe_, log, pg, "postgres");
    // Two psql calls, because statements in one -c string share a transaction and CREATE DATABASE
    // refuses to run inside one. The role comes first, as it is to own the database.
    if (run(psql("postgres",
                 fmt::format("CREATE ROLE {} LOGIN CREATEDB PASSWORD '{}'", kDBUser, kDBPassword)),
            log, pg) != 0 ||
        run(psql("postgres", fmt::format("CREATE DATABASE gitea OWNER {}", kDBUser)), log, pg) != 0) {
      throw std::runtime_error("testkit: creating the PostgreSQL login failed:\n" + tail(log));
    }
  }
  ~PostgresProcess() { stopAndRemove(pid_, dir_); }
  const PostgresServer& info() const { return info_; }
  // SIGINT is PostgreSQL's fast shutdown: it does not wait for clients to leave.
  void Stop() { stopServer(pid_, SIGINT); }
  void Start() {
    pid_ = spawn(argv_, log_, who_);
    waitReady(pid_, probe_, log_, who_, "postgres");
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  PostgresServer info_;
  std::vector<std::string> argv_, probe_;
  std::string log_;
  Identity who_{};
};

// The one server of a kind this binary starts, made on first use.
template <class Process>
struct sharedSlot {
  // Held through the whole start or stop, so tests on other threads wait for the outcome and never
  // start a second server.
  std::mutex mu;
  std::unique_ptr<Process> process;
  // Non-empty after a failed start. With process null and this empty, no start has been tried yet.
  std::string failure;
};

// One static per Process type, created on the first call. Its destruction at exit runs the process
// destructor, which stops the server.
template <class Process>
sharedSlot<Process>& slot() {
  static sharedSlot<Process> s;
  return s;
}

// A failed start is remembered and not tried again, so later tests report the same problem without
// waiting for another timeout. A missing package is not stored.
template <class Process, class Server>
DBServer<Server> shared(const char* package, bool installed) {
  sharedSlot<Process>& s = slot<Process>();
  std::lock_guard lock(s.mu);
  if (!installed) return missing<Server>(package);
  if (!s.process && s.failure.empty()) {
    try {
      s.process = std::make_unique<Process>();
    } catch (const std::exception& e) {
      s.failure = e.what();
    }
  }
  DBServer<Server> r;
  if (s.process) {
    // Points into the object the slot owns, so it stays valid across Stop and Start, until exit.
    r.server = &s.process->info();
  } else {
    r.problem = s.failure;
    r.fatal = true;
  }
  return r;
}

// The process object stays in the slot after a stop, so shared() still hands out its details while
// the server is down. Exceptions become the returned text.
template <class Process>
std::string stopOrStart(bool stop) {
  sharedSlot<Process>& s = slot<Process>();
  std::lock_guard lock(s.mu);
  if (!s.process) return "testkit: the shared server was never started";
  try {
    if (stop) {
      s.process->Stop();
    } else {
      s.process->Start();
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool executable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

}  // namespace

// Needs the client too, since the readiness probe and the login setup run it.
DBServer<MariaDBServer> SharedMariaDB() {
  return shared<MariaDBProcess, MariaDBServer>(
      "mariadb-server", executable(kInstallDB) && executable(kMariaDBD) && executable(kMariaDBClient));
}

DBServer<PostgresServer> SharedPostgres() {
  std::string bin = kPGBin;
  return shared<PostgresProcess, PostgresServer>("postgresql-15", executable(bin + "/initdb") &&
                                                                      executable(bin + "/postgres") &&
                                                                      executable(bin + "/psql"));
}

std::string StopSharedMariaDB() { return stopOrStart<MariaDBProcess>(true); }
std::string StartSharedMariaDB() { return stopOrStart<MariaDBProcess>(false); }
std::string StopSharedPostgres() { return stopOrStart<PostgresProcess>(true); }
std::string StartSharedPostgres() { return stopOrStart<PostgresProcess>(false); }

}  // namespace hovrel::testkit
