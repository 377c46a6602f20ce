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
  ReceiveStop stop = ReceiveStop::kNone;
  std::size_t size =
      0;              ///< bytes up to and including the "!" (and the CRC taken), or all that came
  FixedText failure;  ///< why the receive stage failed
};

bool IsHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// How much of the `size` bytes after "!" belong to the CRC's text: its hex
// digits and the first byte that is none (a line end, the next "/" or junk:
// the decoder tells them apart), at most kCrcTailBytes. `complete` once that
// byte or kCrcTailBytes bytes are there. (A telegram that fills the buffer up
// to its last kCrcTailBytes bytes keeps only what fits.)
struct CrcTail {
  std::size_t bytes = 0;
  bool complete = false;
};
CrcTail CrcTailOf(const char* tail, std::size_t size) noexcept {
  for (std::size_t n = 0; n < size && n < kCrcTailBytes; ++n) {
    if (!IsHex(tail[n])) return {n + 1, true};
  }
  const std::size_t n = std::min(size, kCrcTailBytes);
  return {n, n == kCrcTailBytes};
}

// After the "!" at buffer[bang]: the CRC's text. A DSMR 2.2 / 3 telegram ends
// in "!" and CR LF, and a CRC (of four digits or, from a meter that drops
// leading zeros, fewer) is followed by CR LF, so the CR ends the wait at
// once; only a bridge that stops right after "!" or mid-CRC costs a read time-out.
std::size_t ReceiveCrc(platform::TcpClient& client, std::span<char> buffer, std::size_t bang,
                       std::size_t size, int read_timeout_ms,
                       const platform::Deadline& stage) noexcept {
  const std::size_t tail = bang + 1;
  for (;;) {
    const CrcTail crc = CrcTailOf(buffer.data() + tail, size - tail);
    if (crc.complete || size == buffer.size()) return tail + crc.bytes;
    auto* at = reinterpret_cast<std::uint8_t*>(buffer.data() + size);
    const platform::RecvResult got = client.Receive(
        at, buffer.size() - size, stage.Earlier(platform::Deadline::In(read_timeout_ms)));
    if (got.status != platform::RecvStatus::kData) return tail + crc.bytes;  // no (whole) CRC came
    size += got.bytes;
  }
}

// Receives into `buffer` until the first "!". Each wait for more data lasts
// at most `read_timeout_ms`, the whole stage kReceiveStageReadTimeouts of
// them, and at most buffer.size() - kCrcTailBytes bytes are taken before the
// "!": a bridge that trickles bytes without ever sending "!" cannot hold the
// host's step for long.
Received ReceiveTelegram(platform::TcpClient& client, std::span<char> buffer, int read_timeout_ms,
                         bool read_crc) noexcept {
  Received r;
  const std::int64_t stage_ms = std::int64_t{kReceiveStageReadTimeouts} * read_timeout_ms;
  const auto stage = platform::Deadline::In(stage_ms);
  const std::size_t limit = buffer.size() > kCrcTailBytes ? buffer.size() - kCrcTailBytes : 0;
  std::size_t size = 0;
  for (;;) {
    if (size >= limit) {
      r.stop = ReceiveStop::kSize;
      r.size = size;
      char text[80];
      const int n = std::snprintf(text, sizeof text, "No telegram end within %zu bytes", limit);
      r.failure.Assign(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
      return r;
    }
    const auto read = platform::Deadline::In(read_timeout_ms);
    const bool stage_bound = stage.remaining_ms() < read_timeout_ms;
    auto* at = reinterpret_cast<std::uint8_t*>(buffer.data() + size);
    const platform::RecvResult got = client.Receive(at, buffer.size() - size, stage.Earlier(read));
    if (got.status == platform::RecvStatus::kData) {
      const void* end_mark = std::memchr(at, '!', got.bytes);
      size += got.bytes;
      if (end_mark != nullptr) {
        // What follows "!" (the CRC when not taken, the next telegram) goes with the connection.
        const auto bang =
            static_cast<std::size_t>(static_cast<const char*>(end_mark) - buffer.data());
        r.size =
            read_crc ? ReceiveCrc(client, buffer, bang, size, read_timeout_ms, stage) : bang + 1;
        r.complete = true;
        return r;
      }
      continue;
    }
    r.size = size;
    if (got.status == platform::RecvStatus::kTimeout && stage_bound) {
      r.stop = ReceiveStop::kTime;
      char text[80];
      const int n =
          std::snprintf(text, sizeof text, "No telegram end within %" PRId64 " ms", stage_ms);
      r.failure.Assign(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
      return r;
    }
    r.stop =
        got.status == platform::RecvStatus::kTimeout ? ReceiveStop::kIdle : ReceiveStop::kClosed;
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
  if (const auto c = client_.Connect(s.host.view(), s.port.view(), s.connect_timeout_ms);
      !c.connected()) {
    result.outcome = ReadOutcome::kConnectFailed;
    result.timed_out = c.status == platform::ConnectStatus::kTimedOut;
    result.failure.Assign(c.failure);
  }
  return result;
}

ReadResult BridgeReader::Receive(const ReaderSettings& s) noexcept {
  ReadResult result;
  const Received r = ReceiveTelegram(client_, s.buffer, s.read_timeout_ms, s.read_crc);
  if (!s.keep_connection || !r.complete) client_.Close();
  if (!r.complete) {
    result.outcome = ReadOutcome::kReceiveFailed;
    result.stop = r.stop;
    result.received = r.size;
    result.failure = r.failure;
    return result;
  }
  result.text = std::string_view(s.buffer.data(), r.size);
  return result;
}

}  // namespace tamrix::meter
