#pragma once
// D-Bus plumbing for the systemd back end, over sd-bus. Every wait here is
// bounded by a Context rather than by sd-bus's blocking calls, so a cancelled
// operation lets go of the bus at once, and a connection that closes under a
// wait ends it with an error instead of leaving it hanging.

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/service/service.hpp"

namespace hovrel::systemd {

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Opens a fresh connection for one request: the system bus for every scope but
// Scope::User, which gets the user bus. sd-bus honours DBUS_SYSTEM_BUS_ADDRESS
// and DBUS_SESSION_BUS_ADDRESS itself.
base::Result<BusPtr> OpenBus(service::Scope scope);

// A bus client at an explicit address ("unix:path=..."), for private buses.
base::Result<BusPtr> OpenBusAt(const std::string& address);

// Processes bus traffic until done() holds. Ends early with ctx's error when
// ctx ends, or with an error carrying ECONNRESET when the connection closes.
base::Status WaitOn(const base::Context& ctx, sd_bus* bus, const std::function<bool()>& done);

// A method call to systemd's manager name on the given object.
base::Result<MessagePtr> NewCall(sd_bus* bus, const char* path, const char* interface,
                                 const char* member);

// Sends call and waits for its reply under ctx. An error reply becomes an
// error carrying the peer's message (and the errno sd-bus maps its name to).
base::Result<MessagePtr> Call(const base::Context& ctx, sd_bus* bus, sd_bus_message* call);

// Reads one complete value, containers included, at the message's read
// position; a variant yields the value it carries.
base::Result<service::PropertyValue> ReadValue(sd_bus_message* m);

// The error for a negative sd-bus return value.
base::Error BusErrno(int r);

}  // namespace hovrel::systemd
