/*
 * Opens sd-bus connections, calls methods of systemd over them and decodes D-Bus values into
 * service::PropertyValue. A request is built by NewCall and sent by Call, which queues it
 * asynchronously and runs WaitOn until the reply callback has stored an answer; ReadValue then
 * takes values off a message one at a time, recursing into containers. WaitOn is the loop that
 * moves data on the connection, and it also dispatches other callbacks registered on the same bus.
 */
#include "internal/systemd/bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stop_token>

#include "internal/base/fd.hpp"

namespace hovrel::systemd {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";

// Milliseconds until sd-bus's next deadline (a method call time-out), -1 for
// none.
int pollTimeout(sd_bus* bus) {
  // The deadline is an absolute CLOCK_MONOTONIC time in microseconds, so it has to be compared
  // with that same clock.
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now =
      static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  // Besides making poll return at once, this keeps the unsigned subtraction below from wrapping.
  if (until <= now) return 0;
  // Rounds up: with 400 µs left, (400 + 999) / 1000 gives 1 ms. Rounding down would give 0 and
  // spin until the deadline.
  uint64_t ms = (until - now + 999) / 1000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

base::Error closedError() {
  return base::Error::FromErrno(ECONNRESET).Wrap("bus connection closed");
}

// Prefers the peer's message, then the error name. Where sd-bus can map the error to an errno,
// that is kept underneath the text.
base::Error replyError(const sd_bus_error* e) {
  std::string text = (e->message != nullptr && *e->message != '\0') ? e->message
                     : e->name != nullptr                           ? e->name
                                                                    : "unknown D-Bus error";
  int err = sd_bus_error_get_errno(e);
  if (err > 0) return base::Error::FromErrno(err).Wrap(text);
  return base::Error(text);
}

// sd-bus lends the message for the length of the callback, so a reference is taken to keep it.
// Filling the pointer is also what ends the wait in Call.
int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<MessagePtr*>(userdata)->reset(sd_bus_message_ref(m));
  return 0;
}

base::Result<service::PropertyValue> readContainer(sd_bus_message* m, char type,
                                                   const char* contents) {
  int r = sd_bus_message_enter_container(m, type, contents);
  if (r < 0) return base::Fail(BusErrno(r));
  std::vector<service::PropertyValue> items;
  // The 0 asks about the current container, not the whole message. The loop must reach its end,
  // since sd-bus refuses to leave a container with elements unread.
  while ((r = sd_bus_message_at_end(m, 0)) == 0) {
    auto item = ReadValue(m);
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  if (r < 0) return base::Fail(BusErrno(r));
  if ((r = sd_bus_message_exit_container(m)) < 0) return base::Fail(BusErrno(r));
  if (type == SD_BUS_TYPE_ARRAY) return service::PropertyValue{std::move(items)};
  // Dictionary entries come here too, so a{sv} decodes as an array of two-element structs, key
  // first.
  return service::PropertyValue{service::PropertyStruct{std::move(items)}};
}

// T must have exactly the width sd-bus writes for type, because the read goes through an untyped
// pointer.
template <class T>
base::Result<service::PropertyValue> readBasic(sd_bus_message* m, char type) {
  T value{};
  int r = sd_bus_message_read_basic(m, type, &value);
  if (r < 0) return base::Fail(BusErrno(r));
  return service::PropertyValue{value};
}

}  // namespace

base::Error BusErrno(int r) { return base::Error::FromErrno(r < 0 ? -r : r); }

base::Result<BusPtr> OpenBus(service::Scope scope) {
  sd_bus* bus = nullptr;
  int r = scope == service::Scope::User ? sd_bus_open_user(&bus) : sd_bus_open_system(&bus);
  if (r < 0) return base::Fail(BusErrno(r));
  return BusPtr(bus);
}

// The address and the bus-client flag must be set before sd_bus_start, which rejects
// no-longer-changeable settings by their order. BusPtr takes ownership first, so a failing step
// releases the connection.
base::Result<BusPtr> OpenBusAt(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return base::Fail(BusErrno(r));
  BusPtr bus(raw);
  if ((r = sd_bus_set_address(raw, address.c_str())) < 0) return base::Fail(BusErrno(r));
  if ((r = sd_bus_set_bus_client(raw, 1)) < 0) return base::Fail(BusErrno(r));
  if ((r = sd_bus_start(raw)) < 0) return base::Fail(BusErrno(r));
  return bus;
}

base::Status WaitOn(const base::Context& ctx, sd_bus* bus, const std::function<bool()>& done) {
  // The stop callback turns cancellation into a readable descriptor, so the
  // poll below wakes the moment the context ends.
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Fail(base::Error::FromErrno(errno).Wrap("creating eventfd"));
  // Declared after wake, so it is destroyed first; its destructor waits for a callback running on
  // another thread, and the descriptor is still open for that write.
  std::stop_callback onStop(ctx.Token(), [fd = wake.Get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  for (;;) {
    // Tested before cancellation, so a result that has already arrived wins over a context that
    // ended meanwhile.
    if (done()) return base::Ok();
    if (auto err = ctx.Err()) return base::Fail(*err);
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      if (sd_bus_is_open(bus) <= 0) return base::Fail(closedError());
      return base::Fail(BusErrno(r));
    }
    // A positive result means work was done and more may be queued, so poll is put off until
    // sd-bus has nothing left to process.
    if (r > 0) continue;
    if (sd_bus_is_open(bus) <= 0) return base::Fail(closedError());

    int events = sd_bus_get_events(bus);
    if (events < 0) return base::Fail(closedError());
    pollfd fds[2] = {{.fd = sd_bus_get_fd(bus), .events = static_cast<short>(events), .revents = 0},
                     {.fd = wake.Get(), .events = POLLIN, .revents = 0}};
    // An interrupted or timed-out poll just goes round again; sd_bus_process then handles an
    // expired call.
    if (::poll(fds, 2, pollTimeout(bus)) < 0 && errno != EINTR) {
      return base::Fail(base::Error::FromErrno(errno).Wrap("polling the bus"));
    }
  }
}

base::Result<MessagePtr> NewCall(sd_bus* bus, const char* path, const char* interface,
                                 const char* member) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kDestination, path, interface, member);
  if (r < 0) return base::Fail(BusErrno(r));
  return MessagePtr(m);
}

base::Result<MessagePtr> Call(const base::Context& ctx, sd_bus* bus, sd_bus_message* call) {
  MessagePtr reply;
  sd_bus_slot* rawSlot = nullptr;
  // The final 0 selects sd-bus's default time-out, whose expiry arrives as an error reply.
  int r = sd_bus_call_async(bus, &rawSlot, call, onReply, &reply, 0);
  if (r < 0) return base::Fail(BusErrno(r));
  // Dropping the slot on an early return unregisters the callback, so a late
  // reply never writes into this frame.
  SlotPtr slot(rawSlot);
  if (auto st = WaitOn(ctx, bus, [&] { return reply != nullptr; }); !st) {
    return base::Fail(st.error());
  }
  if (const sd_bus_error* e = sd_bus_message_get_error(reply.get())) {
    // sd-bus answers calls still pending at a disconnect itself; say what
    // happened rather than pass on its stand-in reply.
    if (sd_bus_is_open(bus) <= 0) return base::Fail(closedError());
    return base::Fail(replyError(e));
  }
  return reply;
}

base::Result<service::PropertyValue> ReadValue(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return base::Fail(BusErrno(r));
  // Zero means nothing is left at this level, which is an error here because the caller asked for
  // a value.
  if (r == 0) return base::Fail(base::Error("unexpected end of message"));
  switch (type) {
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: {
      const char* s = nullptr;
      if ((r = sd_bus_message_read_basic(m, type, &s)) < 0) return base::Fail(BusErrno(r));
      // The text points into the message, so it is copied to outlive it.
      return service::PropertyValue{std::string(s != nullptr ? s : "")};
    }
    case SD_BUS_TYPE_BOOLEAN: {
      // sd-bus writes a boolean as an int, so readBasic<bool> would not fit.
      int b = 0;
      if ((r = sd_bus_message_read_basic(m, type, &b)) < 0) return base::Fail(BusErrno(r));
      return service::PropertyValue{b != 0};
    }
    case SD_BUS_TYPE_BYTE:
      return readBasic<uint8_t>(m, type);
    case SD_BUS_TYPE_INT16:
      return readBasic<int16_t>(m, type);
    case SD_BUS_TYPE_UINT16:
      return readBasic<uint16_t>(m, type);
    // A descriptor number means nothing outside this message; it is kept
    // only so that the rest of a value still decodes.
    case SD_BUS_TYPE_UNIX_FD:
    case SD_BUS_TYPE_INT32:
      return readBasic<int32_t>(m, type);
    case SD_BUS_TYPE_UINT32:
      return readBasic<uint32_t>(m, type);
    case SD_BUS_TYPE_INT64:
      return readBasic<int64_t>(m, type);
    case SD_BUS_TYPE_UINT64:
      return readBasic<uint64_t>(m, type);
    case SD_BUS_TYPE_DOUBLE:
      return readBasic<double>(m, type);
    case SD_BUS_TYPE_VARIANT: {
      if ((r = sd_bus_message_enter_container(m, type, contents)) < 0) {
        return base::Fail(BusErrno(r));
      }
      // The variant's wrapper is dropped: a variant holding a string yields the same value as a
      // plain string.
      auto inner = ReadValue(m);
      if (!inner) return inner;
      if ((r = sd_bus_message_exit_container(m)) < 0) return base::Fail(BusErrno(r));
      return inner;
    }
    case SD_BUS_TYPE_ARRAY:
    case SD_BUS_TYPE_STRUCT:
    case SD_BUS_TYPE_DICT_ENTRY:
      return readContainer(m, type, contents);
    default:
      return base::Fail(base::Errorf("unsupported D-Bus type '{}'", type));
  }
}

}  // namespace hovrel::systemd
