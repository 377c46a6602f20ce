#include "sim/tcp_server.h"

#include "core/platform/deadline.h"

namespace tamrix::sim {
using platform::Deadline;

namespace {
// Longest a thread waits before looking at the stop flag again.
constexpr int kSliceMs = 20;

Deadline Slice() noexcept {
  return Deadline::In(kSliceMs);
}
}  // namespace

bool Session::Send(const std::uint8_t* data, std::size_t size) noexcept {
  while (size > 0) {
    if (stopping()) return false;
    const net::IoResult n = net::SendSome(socket_, data, size);
    if (n.status == net::IoStatus::kMoved) {
      data += n.bytes;
      size -= n.bytes;
      continue;
    }
    if (n.status != net::IoStatus::kWouldBlock) return false;
    if (net::WaitWritable(socket_, Slice()) == net::WaitResult::kError) return false;
  }
  return true;
}

net::IoResult Session::Receive(std::uint8_t* buffer, std::size_t capacity) noexcept {
  for (;;) {
    if (stopping()) return {net::IoStatus::kError};
    const net::IoResult n = net::RecvSome(socket_, buffer, capacity);
    if (n.status != net::IoStatus::kWouldBlock) return n;
    if (net::WaitReadable(socket_, Slice()) == net::WaitResult::kError) {
      return {net::IoStatus::kError};
    }
  }
}

bool Session::Pause(int ms) noexcept {
  const Deadline end = Deadline::In(ms);
  std::uint8_t drop[256];
  for (;;) {
    if (stopping()) return false;
    if (end.expired()) return true;
    const net::WaitResult w = net::WaitReadable(socket_, end.Earlier(Slice()));
    if (w == net::WaitResult::kError) return false;
    if (w == net::WaitResult::kReady) {
      const net::IoStatus n = net::RecvSome(socket_, drop, sizeof drop).status;
      if (n == net::IoStatus::kClosed || n == net::IoStatus::kError) return false;
    }
  }
}

void Session::WaitForPeerClose() noexcept {
  while (Pause(1000)) {
  }
}

StartResult TcpServer::Start(std::uint16_t port) {
  if (running_) return {false, "already running"};
  const net::Listening listening = net::Listen(port);
  if (listening.socket == net::kNoSocket) return {false, listening.failure};
  listener_ = listening.socket;
  port_ = listening.port;
  connections_ = 0;
  stopping_ = false;
  running_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {true, {}};
}

void TcpServer::Stop() {
  if (!running_) return;
  stopping_ = true;
  acceptor_.join();
  // Count what completed its handshake before the stop, so that a test that
  // asserts "no connection" after Stop() cannot miss a late accept.
  for (net::Handle c; (c = net::AcceptPending(listener_)) != net::kNoSocket;) {
    ++connections_;
    net::Close(c);
  }
  net::Close(listener_);
  listener_ = net::kNoSocket;
  ReapFinished(true);
  running_ = false;
}

void TcpServer::AcceptLoop() {
  while (!stopping_) {
    const net::Handle c = net::Accept(listener_, Slice());
    if (c == net::kNoSocket) {
      ReapFinished(false);
      continue;
    }
    ++connections_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lock(workers_mutex_);
      workers_.push_back(Worker{std::thread([this, c, done] {
                                  Serve(c);
                                  *done = true;
                                }),
                                done});
    }
    // Under a steady stream of clients the accept never times out: finished
    // sessions are joined here too, or their threads pile up for the whole run.
    ReapFinished(false);
  }
}

void TcpServer::Serve(net::Handle socket) {
  Session session(socket, stopping_);
  try {
    handler_(session);
  } catch (...) {
    // A behaviour that fails only ends its own connection.
  }
  net::CloseGracefully(socket);
}

void TcpServer::ReapFinished(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || *it->done) {
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (Worker& w : finished) w.thread.join();
}

}  // namespace tamrix::sim
