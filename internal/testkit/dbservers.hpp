#pragma once
// Throw-away MariaDB and PostgreSQL servers for tests of code that talks to
// Gitea's database. Each is started on first use, once per test binary, in
// a fresh directory under /tmp on a free loopback port, and stopped when the
// binary exits (or dies: the servers get SIGKILL with their parent).
//
// Both hold the login "gitea" with the password kDBPassword, which carries
// the characters an INI reader may take for a remark. The login may create
// databases.

#include <string>

namespace hovrel::testkit {

inline constexpr const char* kDBUser = "gitea";
inline constexpr const char* kDBPassword = "pw;#x";

struct MariaDBServer {
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::string Socket;  // absolute path of the Unix socket
};

struct PostgresServer {
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::string SocketDir;  // the directory holding ".s.PGSQL.<port>"
  // The server's log, with a "connection received" line for every
  // connection made to it, cancel requests included.
  std::string Log;
};

// Either a running server or why there is none. Fatal is set when the test
// must fail rather than skip: the server package is there but the server
// did not start, or the package is missing under CI (ci.hpp).
template <class Server>
struct DBServer {
  const Server* server = nullptr;
  std::string problem;
  bool fatal = false;
};

DBServer<MariaDBServer> SharedMariaDB();
DBServer<PostgresServer> SharedPostgres();

// Stops the shared server, which keeps its data and its port, and starts it
// again: for tests of a server that goes away in the middle of a run. Stop
// returns once the server has exited, Start once it answers; each returns
// why it failed, or an empty text.
std::string StopSharedMariaDB();
std::string StartSharedMariaDB();
std::string StopSharedPostgres();
std::string StartSharedPostgres();

}  // namespace hovrel::testkit

// Skips the test, naming the missing package, or fails it (see DBServer).
#define HOVREL_REQUIRE_DB_SERVER(s)         \
  do {                                      \
    if ((s).server == nullptr) {            \
      if ((s).fatal) FAIL() << (s).problem; \
      GTEST_SKIP() << (s).problem;          \
    }                                       \
  } while (0)
