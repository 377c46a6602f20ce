#include "core/platform/tcp_listener.h"

#include "core/platform/listen_ops.h"

namespace tamrix::platform::server {
namespace {
Ready Wait(Handle s, bool for_write, Deadline deadline) noexcept {
  switch (detail::PollOnce(s, for_write, deadline.remaining_ms())) {
    case detail::PollResult::kReady:
      return Ready::kYes;
    case detail::PollResult::kTimeout:
      return Ready::kTimeout;
    case detail::PollResult::kError:
      break;
  }
  return Ready::kError;
}
}  // namespace

Handle Listen(std::uint16_t port, std::uint16_t& bound_port, const char*& error) noexcept {
  if (!detail::SocketsReady()) {
    error = "socket library not available";
    return kNoSocket;
  }
  const Handle s = detail::OpenListener();
  if (s == kNoSocket) {
    error = "cannot create socket";
    return kNoSocket;
  }
  if (!detail::BindLoopback(s, port)) {
    error = "cannot bind 127.0.0.1 to that port";
  } else if (!detail::StartListening(s, bound_port)) {
    error = "cannot listen";
  } else {
    return s;
  }
  Close(s);
  return kNoSocket;
}

Handle Accept(Handle listener, Deadline deadline) noexcept {
  for (;;) {
    if (Wait(listener, false, deadline) != Ready::kYes) return kNoSocket;
    const Handle c = AcceptPending(listener);
    // A client that gave up between the wake-up and the accept leaves nothing to take.
    if (c != kNoSocket || deadline.expired()) return c;
  }
}

Ready WaitReadable(Handle s, Deadline deadline) noexcept {
  return Wait(s, false, deadline);
}
Ready WaitWritable(Handle s, Deadline deadline) noexcept {
  return Wait(s, true, deadline);
}

long SendSome(Handle s, const std::uint8_t* data, std::size_t size) noexcept {
  return detail::SendSome(s, data, size);
}
long RecvSome(Handle s, std::uint8_t* data, std::size_t size) noexcept {
  return detail::RecvSome(s, data, size);
}

void CloseGracefully(Handle s) noexcept {
  detail::ShutdownSend(s);
  detail::ShutdownAndClose(s, false);
}

void Close(Handle s) noexcept {
  detail::ShutdownAndClose(s, false);
}

}  // namespace tamrix::platform::server
