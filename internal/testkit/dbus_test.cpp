/*
 * Tests PrivateBus by connecting real sd-bus clients to the daemon it starts. The first test
 * follows one bus through its life: clients connect, one takes a name, the other sees it, and
 * daemon and address are gone once the object is destroyed. The second runs two buses side by
 * side. Both go through connect(), which returns sd-bus's negative error codes for the assertions
 * to check.
 */
#include "internal/testkit/dbus.hpp"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hovrel::testkit {
namespace {

// Sends queued messages before closing, then drops the reference, so a Bus that leaves scope also
// gives up the names it owned.
struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

// Connects the way the systemd back end will: an explicit address, as a bus
// client (so the Hello handshake runs and names can be owned).
int connect(const std::string& address, Bus& out) {
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  if (r < 0) return r;
  // Ownership passes to out before the steps that can fail, so the early returns below leak
  // nothing.
  out.reset(b);
  if ((r = sd_bus_set_address(b, address.c_str())) < 0) return r;
  if ((r = sd_bus_set_bus_client(b, 1)) < 0) return r;
  return sd_bus_start(b);
}

// Uses EXPECT because ASSERT needs a function that returns void. A failed call therefore gives an
// empty list along with the test failure.
std::vector<std::string> listNames(sd_bus* bus) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::vector<std::string> names;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListNames", &err, &reply, "");
  EXPECT_GE(r, 0) << (err.message ? err.message : "");
  if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
    // name points into the reply, so each one is copied into names before the reply is released.
    const char* name = nullptr;
    while (sd_bus_message_read(reply, "s", &name) > 0) names.emplace_back(name);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return names;
}

TEST(PrivateBus, ServesClientsThatOwnNamesAndGoesAwayWithTheObject) {
  pid_t pid = -1;
  std::string address;
  {
    PrivateBus bus;
    pid = bus.Pid();
    address = bus.Address();
    EXPECT_TRUE(address.starts_with("unix:path=")) << address;

    // Declared after the bus, so both connections close before the daemon is killed.
    Bus service, client;
    ASSERT_GE(connect(address, service), 0);
    ASSERT_GE(connect(address, client), 0);

    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetId", &err, &reply, ""),
              0)
        << (err.message ? err.message : "");
    const char* id = nullptr;
    ASSERT_GE(sd_bus_message_read(reply, "s", &id), 0);
    // A bus id is 128 bits written in hexadecimal, hence 32 characters.
    EXPECT_EQ(std::string(id).size(), 32u);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);

    // A mock service manager takes the well-known name; the policy must allow it.
    ASSERT_GE(sd_bus_request_name(service.get(), "org.freedesktop.systemd1", 0), 0);
    std::vector<std::string> names = listNames(client.get());
    EXPECT_NE(std::find(names.begin(), names.end(), "org.freedesktop.systemd1"), names.end());
  }
  // Signal 0 only checks that the process exists. An unreaped child would still count as existing,
  // so ESRCH shows that the destructor waited for the daemon as well as killing it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  Bus late;
  EXPECT_LT(connect(address, late), 0);
}

TEST(PrivateBus, BusesAreIndependent) {
  PrivateBus a, b;
  EXPECT_NE(a.Address(), b.Address());
  Bus onA, onB;
  ASSERT_GE(connect(a.Address(), onA), 0);
  ASSERT_GE(connect(b.Address(), onB), 0);
  // With flags 0 a name that another connection owns is refused, so both requests can succeed only
  // on separate buses.
  ASSERT_GE(sd_bus_request_name(onA.get(), "org.freedesktop.systemd1", 0), 0);
  ASSERT_GE(sd_bus_request_name(onB.get(), "org.freedesktop.systemd1", 0), 0);
}

}  // namespace
}  // namespace hovrel::testkit
