// One reading of the P1 bridge: connect, receive one telegram, disconnect.
#include "meter/reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/platform/deadline.h"

namespace tamrix::meter {

using block::FixedText;

namespace {

struct Received {
  bool complete = false;
  std::size_t size = 0;  ///< bytes up to and including the "!"
  FixedText failure;     ///< why the receive stage failed
};

// Receives into `buffer` until the first "!". Each wait for more data lasts
// at most `read_timeout_ms`, the whole stage kReceiveStageReadTimeouts of
// them, and at most buffer.size() bytes are taken: a bridge that trickles
// bytes without ever sending "!" cannot hold the host's step for long.
Received ReceiveTelegram(platform::TcpClient& client, std::span<char> buffer,
                         int read_timeout_ms) noexcept {
  Received r;
  const std::int64_t stage_ms = std::int64_t{kReceiveStageReadTimeouts} * read_timeout_ms;
  const auto stage = platform::Deadline::In(stage_ms);
  std::size_t size = 0;
  for (;;) {
    if (size == buffer.size()) {
      char text[80];
      const int n =
          std::snprintf(text, sizeof text, "No telegram end within %zu bytes", buffer.size());
      r.failure.Assign(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
      return r;
    }
    const auto read = platform::Deadline::In(read_timeout_ms);
    const bool stage_bound = stage.remaining_ms() < read_timeout_ms;
    auto* at = reinterpret_cast<std::uint8_t*>(buffer.data() + size);
    const platform::RecvResult got = client.Receive(at, buffer.size() - size, stage.Earlier(read));
    if (got.status == platform::RecvStatus::kData) {
      const void* end_mark = std::memchr(at, '!', got.bytes);
      if (end_mark != nullptr) {
        // What follows "!" (the CRC, the next telegram) goes with the connection.
        r.size = static_cast<std::size_t>(static_cast<const char*>(end_mark) - buffer.data()) + 1;
        r.complete = true;
        return r;
      }
      size += got.bytes;
      continue;
    }
    if (got.status == platform::RecvStatus::kTimeout && stage_bound) {
      char text[80];
      const int n =
          std::snprintf(text, sizeof text, "No telegram end within %" PRId64 " ms", stage_ms);
      r.failure.Assign(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
      return r;
    }
    r.failure.Assign(client.last_error());
    return r;
  }
}

}  // namespace

ReadResult BridgeReader::Connect(const ReaderSettings& s) noexcept {
  ReadResult result;
  if (!anti_freeze_.held()) {
    result.outcome = ReadOutcome::kBusy;
    result.failure.Assign(platform::AntiFreeze::kOnlyOneMessage);
    return result;
  }
  platform::ProcessMessages();
  if (!client_.Connect(s.host.view(), s.port.view(), s.connect_timeout_ms)) {
    result.outcome = ReadOutcome::kConnectFailed;
    result.failure.Assign(client_.last_error());
  }
  return result;
}

ReadResult BridgeReader::Receive(const ReaderSettings& s) noexcept {
  ReadResult result;
  const Received r = ReceiveTelegram(client_, s.buffer, s.read_timeout_ms);
  client_.Close();
  if (!r.complete) {
    result.outcome = ReadOutcome::kReceiveFailed;
    result.failure = r.failure;
    return result;
  }
  result.text = std::string_view(s.buffer.data(), r.size);
  return result;
}

}  // namespace tamrix::meter
