#include "internal/testkit/silentlistener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hovrel::testkit {
namespace {

using namespace std::chrono_literals;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(SilentListener, WaitsForEachConnection) {
  SilentListener silent;
  EXPECT_EQ(silent.Url(), "http://127.0.0.1:" + std::to_string(silent.Port()));
  EXPECT_FALSE(silent.WaitForConnection(10ms)) << "nobody has connected";
  const int first = connectTo(silent.Port());
  EXPECT_TRUE(silent.WaitForConnection(10s));
  EXPECT_FALSE(silent.WaitForConnection(10ms)) << "the connection was taken";
  const int second = connectTo(silent.Port());
  EXPECT_TRUE(silent.WaitForConnection(10s));
  ::close(first);
  ::close(second);
}

}  // namespace
}  // namespace hovrel::testkit
