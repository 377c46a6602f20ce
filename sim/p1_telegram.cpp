/*
 * Builds DSMR telegram text from P1Values by appending lines in a fixed order. For version 40 and
 * later it appends a CRC taken over the text from "/" through "!". A helper turns CRLF into lone
 * LF. No state is kept between calls.
 */
#include "sim/p1_telegram.h"

#include <cstdio>

namespace tamrix::sim {
namespace {
// An empty value leaves the whole line out, and an empty unit drops "*unit". For example,
// ("1-0:1.8.1", "000004.426", "kWh") gives "1-0:1.8.1(000004.426*kWh)\r\n".
void Line(std::string& out, std::string_view code, std::string_view value, std::string_view unit) {
  if (value.empty()) return;
  out.append(code).append("(").append(value);
  if (!unit.empty()) out.append("*").append(unit);
  out.append(")\r\n");
}
}  // namespace

std::uint16_t Crc16Arc(std::string_view text) {
  std::uint16_t crc = 0;
  for (const char c : text) {
    // Casting through uint8_t keeps bytes above 0x7F from sign-extending into the high bits.
    crc = static_cast<std::uint16_t>(crc ^ static_cast<std::uint8_t>(c));
    for (int bit = 0; bit < 8; ++bit) {
      // Processes each byte least-significant bit first, using the reflected polynomial.
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

std::string TelegramCrcText(std::string_view telegram) {
  const std::size_t start = telegram.find('/');
  if (start == std::string_view::npos) return {};
  // The search starts at the "/", so any earlier "!" is ignored.
  const std::size_t end = telegram.find('!', start);
  if (end == std::string_view::npos) return {};
  char hex[5];
  // The length end - start + 1 includes the "!".
  std::snprintf(hex, sizeof hex, "%04X", Crc16Arc(telegram.substr(start, end - start + 1)));
  return hex;
}

std::string BuildTelegram(const P1Values& v) {
  const bool modern = v.version >= 40;
  std::string t = "/" + v.header + "\r\n\r\n";
  if (modern) {
    Line(t, "1-3:0.2.8", std::to_string(v.version), "");
    Line(t, "0-0:1.0.0", v.timestamp, "");
  }
  Line(t, "1-0:1.8.1", v.e181, "kWh");
  Line(t, "1-0:1.8.2", v.e182, "kWh");
  Line(t, "1-0:2.8.1", v.e281, "kWh");
  Line(t, "1-0:2.8.2", v.e282, "kWh");
  Line(t, "0-0:96.14.0", v.tariff, "");
  Line(t, "1-0:1.7.0", v.p170, "kW");
  Line(t, "1-0:2.7.0", v.p270, "kW");
  if (modern) {
    Line(t, "1-0:32.7.0", v.u32, "V");
    Line(t, "1-0:52.7.0", v.u52, "V");
    Line(t, "1-0:72.7.0", v.u72, "V");
    Line(t, "1-0:31.7.0", v.i31, "A");
    Line(t, "1-0:51.7.0", v.i51, "A");
    Line(t, "1-0:71.7.0", v.i71, "A");
    Line(t, "1-0:21.7.0", v.p21, "kW");
    Line(t, "1-0:41.7.0", v.p41, "kW");
    Line(t, "1-0:61.7.0", v.p61, "kW");
    Line(t, "1-0:22.7.0", v.p22, "kW");
    Line(t, "1-0:42.7.0", v.p42, "kW");
    Line(t, "1-0:62.7.0", v.p62, "kW");
  }
  // This line is always written, with empty parentheses.
  t += "0-0:96.13.0()\r\n";
  if (!v.gas.empty()) {
    t += "0-1:24.1.0(003)\r\n";
    if (modern) {
      t += "0-1:24.2.1(" + v.gas_timestamp + ")(" + v.gas + "*m3)\r\n";
    } else {
      // Older meters put the value alone on the line after the gas meter's header.
      t += "0-1:24.3.0(090212160000)(00)(60)(1)(0-1:24.2.1)(m3)\r\n(" + v.gas + ")\r\n";
    }
  }
  t += "!";
  // The CRC covers `t` as built so far, which ends with the "!".
  if (modern) t += TelegramCrcText(t);
  t += "\r\n";
  return t;
}

std::string WithLfLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone CR, or a CR as the last byte, is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace tamrix::sim
