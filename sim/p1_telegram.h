// DSMR telegrams as a smart meter writes them on its P1 port. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrix::sim {

/// The readings a telegram carries, as the meter writes them (fixed-width
/// decimal text with "." as separator, leading zeros kept). A value left empty
/// leaves its line out of the telegram.
struct P1Values {
  /// DSMR version times ten: 22 or 30 (no CRC, gas value on its own line after
  /// the gas meter's header line), 40, 42 or 50 (CRC, gas on one 24.2.1 line).
  int version = 50;
  std::string header = "TMX5\\2SIM-1000";   ///< identification, without the leading "/"
  std::string timestamp = "170102192002W";  ///< 0-0:1.0.0, YYMMDDhhmmssX; from version 40 on
  std::string e181 = "000004.426";          ///< 1-0:1.8.1, kWh delivered to the client, tariff 1
  std::string e182 = "000002.399";          ///< 1-0:1.8.2, kWh, tariff 2
  std::string e281 = "000002.444";          ///< 1-0:2.8.1, kWh delivered by the client, tariff 1
  std::string e282 = "000000.000";          ///< 1-0:2.8.2, kWh, tariff 2
  std::string tariff = "0002";              ///< 0-0:96.14.0
  std::string p170 = "00.244";              ///< 1-0:1.7.0, kW delivered
  std::string p270 = "00.000";              ///< 1-0:2.7.0, kW received
  std::string u32 = "230.0", u52 = "230.0", u72 = "229.0";     ///< 32/52/72.7.0, V
  std::string i31 = "000", i51 = "001", i71 = "002";           ///< 31/51/71.7.0, A
  std::string p21 = "00.070", p41 = "00.032", p61 = "00.142";  ///< 21/41/61.7.0, kW delivered
  std::string p22 = "00.000", p42 = "00.000", p62 = "00.000";  ///< 22/42/62.7.0, kW received
  std::string gas = "00000.107";                               ///< m3
  std::string gas_timestamp = "170102161005W";  ///< time of the gas reading (version 40 on)
};

/// The whole telegram with CRLF line ends: "/" header, blank line, data lines,
/// "!" and for version 40 on the CRC as 4 uppercase hex digits, then CRLF.
std::string BuildTelegram(const P1Values& values);

/// CRC-16/ARC (polynomial 0x8005 reflected, initial 0, no final xor) of `text`.
std::uint16_t Crc16Arc(std::string_view text);

/// Four uppercase hex digits of the CRC over `telegram` from its first "/" to
/// its first "!" inclusive; empty when either is missing.
std::string TelegramCrcText(std::string_view telegram);

/// `text` with every CR LF pair replaced by a lone LF.
std::string WithLfLineEnds(std::string_view text);

}  // namespace tamrix::sim
