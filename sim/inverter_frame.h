// Frames of an inverter network logger: the 16-byte request it expects and the
// data and text frames it answers with. Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::sim {

using Bytes = std::vector<std::uint8_t>;

/// Frame bytes around the payload: start, length, two control bytes, the
/// logger serial twice (before), check byte and end byte (after).
inline constexpr std::size_t kFrameOverhead = 14;
/// Shortest payload that holds every field the data frame carries.
inline constexpr std::size_t kMinDataPayload = 85;
inline constexpr std::uint8_t kControlData = 0xB0;
inline constexpr std::uint8_t kControlText = 0xF0;

/// What the logger reports. Numbers are in the units shown on the block; the
/// frame carries them as unsigned big-endian integers scaled by the noted
/// factor, rounded to the nearest integer and clamped to the field's range.
struct InverterValues {
  std::string serial_text = "NLDN202013212035";  ///< up to 16 characters, zero-padded
  double temperature = 23.4;                     ///< degrees C, word x10
  double pv_voltage = 118.3;                     ///< V, string 1, word x10
  double pv_current = 0.0;                       ///< A, string 1, word x10
  double pv2_voltage = 0.0;                      ///< V, string 2, word x10
  double pv2_current = 15.1;                     ///< A, string 2, word x10
  double ac_current = 0.1;                       ///< A, word x10
  double ac_voltage = 224.5;                     ///< V, word x10
  double frequency = 50.02;                      ///< Hz, word x100
  double ac_power = 0;                           ///< W, word x1
  double energy_today = 7.21;                    ///< kWh, word x100
  double energy_total = 12861.9;                 ///< kWh, long x10
  double running_hours = 3094.0;                 ///< h, long x10 (the "running-time register")
  std::string firmware_main;   ///< up to 20 characters, only in payloads of 125 bytes and more
  std::string firmware_slave;  ///< up to 20 characters, likewise
};

/// The request a logger with serial number `serial` expects: 0x68 0x02 0x40
/// 0x30, the serial least significant byte first twice, 0x01 0x00, the low
/// byte of the sum of bytes 1 to 13, 0x16.
Bytes ComposeRequest(std::uint32_t serial);

/// A data frame of `payload_length` payload bytes (85 to 241; shorter or longer
/// is clamped), total payload_length + 14 bytes. `control` is the first
/// control byte (0x41 or 0x51); the second is 0xB0.
Bytes BuildDataFrame(std::uint32_t serial, const InverterValues& values,
                     std::size_t payload_length = kMinDataPayload, std::uint8_t control = 0x41);

/// A text frame carrying `text` (at most 241 bytes) with control bytes
/// `control`, 0xF0.
Bytes BuildTextFrame(std::uint32_t serial, std::string_view text, std::uint8_t control = 0x41);

/// Low byte of the sum of `frame[first..last]`, inclusive.
std::uint8_t CheckByte(const Bytes& frame, std::size_t first, std::size_t last);

}  // namespace tamrix::sim
