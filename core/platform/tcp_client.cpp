/*
 * Implements TcpClient on the socket primitives. It connects to a dotted IPv4 address directly, or
 * resolves a host name and tries each address in turn, then sends and receives under deadlines.
 * Every wait goes through Wait, which polls in slices and, when the client pumps with an
 * anti-freeze and one is active, dispatches window messages about every 20 ms. Failures record a
 * text and a timed-out flag through SetError, and Failed also turns them into a ConnectResult.
 * SendAll and Receive require connected_, which only a successful WaitWritable sets.
 */
#include "core/platform/tcp_client.h"

#include <algorithm>
#include <vector>

#include "core/platform/deadline.h"
#include "core/platform/message_pump.h"
#include "core/platform/resolve.h"
#include "core/platform/socket_ops.h"

namespace tamrix::platform {
namespace {
// How often a wait lets the host's window messages through while an anti-freeze is held.
constexpr int kPumpSliceMs = 20;
// These texts are shared by the direct and the resolving connect paths.
constexpr const char* kConnectTimedOut = "Connect timed out";
constexpr const char* kLookUpTimedOut = "Host name look-up timed out";
}  // namespace

// The text is recorded as the last error, and the timed-out flag selects kTimedOut or kFailed in
// the result.
ConnectResult TcpClient::Failed(const char* text, bool timed_out) noexcept {
  SetError(text, timed_out);
  return {timed_out ? ConnectStatus::kTimedOut : ConnectStatus::kFailed, text};
}

bool TcpClient::StartConnect(std::string_view host, std::string_view port) noexcept {
  // Any earlier socket is released first. The address and the port are checked before a socket
  // exists, so those failures leave nothing open.
  Close();
  std::uint8_t address[4];
  std::uint16_t port_number = 0;
  if (!ParseIPv4(host, address)) {
    SetError("Invalid IP address");
    return false;
  }
  if (!ParsePort(port, port_number)) {
    SetError("Invalid port number");
    return false;
  }
  if (!detail::SocketsReady()) {
    SetError("Socket library not available");
    return false;
  }
  socket_ = detail::OpenNonBlocking();
  if (socket_ == kNoSocket) {
    SetError("Cannot create socket");
    return false;
  }
  if (!detail::StartConnect(socket_, address, port_number)) {
    SetError("Connection refused");
    Close();
    return false;
  }
  return true;
}

WaitResult TcpClient::Wait(WaitFor what, Deadline deadline) noexcept {
  if (socket_ == kNoSocket) return WaitResult::kError;
  const bool for_write = what == WaitFor::kWrite;
  for (;;) {
    // With no deadline each poll lasts 1000 ms (20 × 50) and the loop repeats until the socket is
    // ready; otherwise one poll can take all the time that is left.
    int slice = deadline.never() ? kPumpSliceMs * 50 : deadline.remaining_ms();
    const bool pump = pumping_ == Pumping::kWithAntiFreeze && AntiFreeze::Active();
    // Pumping shortens each poll. For example, with 5000 ms left the socket is polled for 20 ms,
    // messages are dispatched, and the loop repeats.
    if (pump) slice = std::min(slice, kPumpSliceMs);
    const WaitResult r = detail::PollOnce(socket_, for_write, slice);
    if (r != WaitResult::kTimeout) return r;
    if (pump) ProcessMessages();
    // Expiry is checked only after a timed-out slice, so time spent on messages still counts
    // against the deadline.
    if (deadline.expired()) return WaitResult::kTimeout;
  }
}

bool TcpClient::WaitWritable(int timeout_ms) noexcept {
  if (socket_ == kNoSocket) {
    SetError("Not connected");
    return false;
  }
  const WaitResult ready = Wait(WaitFor::kWrite, Deadline::In(timeout_ms));
  // A failed connect also reports the socket as writable, so SO_ERROR is what tells success from
  // refusal.
  const int pending = detail::PendingError(socket_);
  if (ready == WaitResult::kReady && pending == 0) {
    connected_ = true;
    return true;
  }
  // Only a timed-out wait counts as a time-out; a poll error or a pending socket error is reported
  // as a refusal.
  const bool timed_out = ready == WaitResult::kTimeout;
  SetError(timed_out ? kConnectTimedOut : "Connection refused", timed_out);
  return false;
}

ConnectResult TcpClient::Connect(std::string_view host, std::string_view port,
                                 int timeout_ms) noexcept {
  // On failure, the error text and time-out flag recorded by the failing step are passed on.
  if (StartConnect(host, port) && WaitWritable(timeout_ms)) return {ConnectStatus::kConnected};
  return Failed(last_error_, last_timed_out_);
}

ConnectResult TcpClient::ConnectToHost(std::string_view host, std::string_view port,
                                       int timeout_ms) noexcept {
  std::uint8_t quad[4];
  // A dotted quad takes Connect's direct path and never reaches the resolver.
  if (ParseIPv4(host, quad)) return Connect(host, port, timeout_ms);
  Close();
  std::uint16_t port_number = 0;
  if (!ParsePort(port, port_number)) return Failed("Invalid port number");
  // A host name: letters, digits, '-', '.', and ':' for an IPv6 address text.
  if (host.empty() || host.size() > 253) return Failed("Invalid host name");
  // At most 253 characters plus the terminating NUL fit in 254 bytes.
  char name[254];
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return Failed("Invalid host name");
    name[i] = c;
  }
  name[host.size()] = '\0';
  if (!detail::SocketsReady()) return Failed("Socket library not available");
  // A negative timeout becomes 0, so the deadline is already due.
  const Deadline deadline = Deadline::In(std::max(0, timeout_ms));
  std::vector<detail::SocketAddress> addresses;
  try {
    // The function is noexcept, so an allocation failure is caught here and reported instead of
    // ending the process.
    addresses.reserve(8);
  } catch (...) {
    return Failed("Out of memory");
  }
  switch (detail::Resolve(name, port_number, deadline, addresses)) {
    case detail::ResolveResult::kOk:
      break;
    case detail::ResolveResult::kNotFound:
      return Failed("Host name not found");
    case detail::ResolveResult::kTimedOut:
      return Failed(kLookUpTimedOut, true);
  }
  // Each address gets an equal share of the time left, the last one all of it,
  // so that an address that swallows connection attempts cannot use it up.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    Close();
    // Each socket's family matches its address, so an IPv6 address gets an IPv6 socket; an address
    // that cannot be opened or started is skipped.
    socket_ = detail::OpenNonBlocking(addresses[i].family);
    if (socket_ == kNoSocket) continue;
    if (!detail::StartConnect(socket_, static_cast<const void*>(addresses[i].bytes),
                              addresses[i].length)) {
      continue;
    }
    const int left = deadline.remaining_ms();
    // For example, with 3000 ms left and three addresses the first gets 1000 ms. If it fails after
    // that, 2000 ms remain, split into two shares of 1000 ms, and the last address gets everything
    // still left.
    const int share = left / static_cast<int>(addresses.size() - i);
    if (WaitWritable(share)) return {ConnectStatus::kConnected};
    // Once the deadline has passed, the remaining addresses are not tried.
    if (deadline.expired()) break;
  }
  Close();
  // If the loop ended before the deadline, every address failed, and this is reported as a
  // refusal.
  const bool timed_out = deadline.expired();
  return Failed(timed_out ? kConnectTimedOut : "Connection refused", timed_out);
}

bool TcpClient::SendAll(const std::uint8_t* data, std::size_t size, int timeout_ms) noexcept {
  // connected_ is set only by a successful WaitWritable, so a connect that was started but never
  // finished cannot send.
  if (socket_ == kNoSocket || !connected_) {
    SetError("Not connected");
    return false;
  }
  const Deadline deadline = Deadline::In(timeout_ms);
  while (size > 0) {
    const IoResult sent = detail::SendSome(socket_, data, size);
    if (sent.status == IoStatus::kMoved) {
      data += sent.bytes;
      size -= sent.bytes;
      continue;
    }
    if (sent.status != IoStatus::kWouldBlock) {
      SetError("Send failed");
      return false;
    }
    // An expired deadline goes straight to the time-out instead of starting another wait.
    const WaitResult ready =
        deadline.expired() ? WaitResult::kTimeout : Wait(WaitFor::kWrite, deadline);
    if (ready == WaitResult::kTimeout) {
      SetError("Send timed out", true);
      return false;
    }
    if (ready != WaitResult::kReady) {
      SetError("Send failed");
      return false;
    }
  }
  return true;
}

RecvResult TcpClient::Receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms) noexcept {
  return Receive(buffer, capacity, Deadline::In(timeout_ms));
}

RecvResult TcpClient::Receive(std::uint8_t* buffer, std::size_t capacity,
                              Deadline deadline) noexcept {
  if (socket_ == kNoSocket || !connected_) {
    SetError("Not connected");
    return {RecvStatus::kError, 0};
  }
  for (;;) {
    // Receiving before waiting means data already buffered comes back without a poll; Wait is
    // reached only when nothing is there.
    const IoResult got = detail::RecvSome(socket_, buffer, capacity);
    switch (got.status) {
      case IoStatus::kMoved:
        return {RecvStatus::kData, got.bytes};
      case IoStatus::kClosed:
        SetError("Connection closed gracefully");
        return {RecvStatus::kClosed, 0};
      case IoStatus::kError:
        SetError("Connection reset by peer");
        return {RecvStatus::kError, 0};
      case IoStatus::kWouldBlock:
        break;
    }
    // Ready covers a peer that closed or reset, so the next pass of the loop's receive reports
    // which it was.
    switch (Wait(WaitFor::kRead, deadline)) {
      case WaitResult::kReady:
        break;
      case WaitResult::kTimeout:
        SetError("Read timed out", true);
        return {RecvStatus::kTimeout, 0};
      case WaitResult::kError:
        SetError("Socket error");
        return {RecvStatus::kError, 0};
    }
  }
}

void TcpClient::Close() noexcept {
  // Only a completed connection is shut down; a socket whose connect never finished is simply
  // closed.
  if (socket_ != kNoSocket) detail::ShutdownAndClose(socket_, connected_);
  socket_ = kNoSocket;
  connected_ = false;
}

}  // namespace tamrix::platform
