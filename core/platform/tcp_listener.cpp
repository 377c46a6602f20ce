/*
 * Opens, binds and listens on IPv4 server sockets, accepts connections until a deadline, and
 * waits, sends, receives and closes on them, mostly by handing the work to the detail socket
 * operations. Listen runs three steps in order (create, bind, listen) and closes the socket if any
 * step fails. Accept and the two waits all go through one local Wait, which turns a Deadline into
 * the milliseconds PollOnce takes.
 */
#include "core/platform/tcp_listener.h"

#include "core/platform/listen_ops.h"

namespace tamrix::platform::server {
namespace {
// The deadline is read once, so one wait lasts at most the time left when it starts.
WaitResult Wait(Handle s, bool for_write, Deadline deadline) noexcept {
  return detail::PollOnce(s, for_write, deadline.remaining_ms());
}
}  // namespace

Listening Listen(std::uint16_t port) noexcept {
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  return Listen(loopback, port);
}

// On success only the socket field is set, and port holds the port actually bound: asking for 0
// reports the port the system chose. On failure the socket stays kNoSocket and failure names the
// step that failed.
Listening Listen(const std::uint8_t address[4], std::uint16_t port) noexcept {
  Listening l;
  if (!detail::SocketsReady()) {
    l.failure = "socket library not available";
    return l;
  }
  const Handle s = detail::OpenListener();
  if (s == kNoSocket) {
    l.failure = "cannot create socket";
    return l;
  }
  if (!detail::BindIpv4(s, address, port)) {
    const bool loopback =
        address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 1;
    l.failure =
        loopback ? "cannot bind 127.0.0.1 to that port" : "cannot bind that address and port";
  } else if (!detail::StartListening(s, l.port)) {
    l.failure = "cannot listen";
  } else {
    l.socket = s;
    return l;
  }
  // Reached only after a failed bind or listen, so the half-made socket is released.
  Close(s);
  return l;
}

// Loops because a wake-up may find nothing to accept; it stops when the wait itself ends without
// readiness.
Handle Accept(Handle listener, Deadline deadline) noexcept {
  for (;;) {
    if (Wait(listener, false, deadline) != WaitResult::kReady) return kNoSocket;
    const Handle c = AcceptPending(listener);
    // A client that gave up between the wake-up and the accept leaves nothing to take.
    if (c != kNoSocket || deadline.expired()) return c;
  }
}

WaitResult WaitReadable(Handle s, Deadline deadline) noexcept {
  return Wait(s, false, deadline);
}
WaitResult WaitWritable(Handle s, Deadline deadline) noexcept {
  return Wait(s, true, deadline);
}

IoResult SendSome(Handle s, const std::uint8_t* data, std::size_t size) noexcept {
  return detail::SendSome(s, data, size);
}
IoResult RecvSome(Handle s, std::uint8_t* data, std::size_t size) noexcept {
  return detail::RecvSome(s, data, size);
}

// The send side is shut first, so the peer sees an orderly end before the socket is released.
void CloseGracefully(Handle s) noexcept {
  detail::ShutdownSend(s);
  detail::ShutdownAndClose(s, false);
}

void Close(Handle s) noexcept {
  detail::ShutdownAndClose(s, false);
}

}  // namespace tamrix::platform::server
