// Fuzz target for the telegram decoder: any bytes must decode without a fault,
// with the DSMR 4/5 switch off and on, and a text must decode the same with its
// CR LF line ends turned into LF (on: where neither carries a CRC).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/block/number_text.h"
#include "meter/telegram.h"

namespace {

using tamrix::meter::DecodedTelegram;

bool SameDecoding(const DecodedTelegram& a, const DecodedTelegram& b) {
  if (a.fault != b.fault || a.found != b.found || a.fault_line.view() != b.fault_line.view() ||
      a.crc != b.crc) {
    return false;
  }
  for (std::size_t i = 0; i < tamrix::meter::kValueSlotCount; ++i) {
    if (SlotValue(a.reading, i).view() != SlotValue(b.reading, i).view()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DecodedTelegram decoded = tamrix::meter::DecodeTelegram(text);
  using tamrix::meter::TelegramFault;
  if (decoded.fault == TelegramFault::kNoHeader && decoded.found != 0) __builtin_trap();
  if (decoded.IsReading() && decoded.found == 0 && decoded.fault != TelegramFault::kBadValue) {
    __builtin_trap();
  }

  std::string lf_only;
  lf_only.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == '\r' && i + 1 < size && text[i + 1] == '\n') continue;
    lf_only += text[i];
  }
  if (!SameDecoding(decoded, tamrix::meter::DecodeTelegram(lf_only))) __builtin_trap();

  using tamrix::meter::CrcCheck;
  constexpr tamrix::meter::DecodeOptions kDsmr45{.dsmr45 = true};
  const DecodedTelegram on = tamrix::meter::DecodeTelegram(text, kDsmr45);
  if (on.fault == TelegramFault::kNoHeader && (on.found != 0 || on.crc != CrcCheck::kAbsent)) {
    __builtin_trap();
  }
  // A telegram that fails its CRC is not decoded.
  if ((on.crc == CrcCheck::kMismatch) != (on.fault == TelegramFault::kCrcMismatch) ||
      (on.crc == CrcCheck::kMismatch && on.found != 0)) {
    __builtin_trap();
  }
  if ((on.fault == TelegramFault::kNoHeader) != (decoded.fault == TelegramFault::kNoHeader)) {
    __builtin_trap();
  }
  const DecodedTelegram on_lf = tamrix::meter::DecodeTelegram(lf_only, kDsmr45);
  if (on.crc == CrcCheck::kAbsent && on_lf.crc == CrcCheck::kAbsent && !SameDecoding(on, on_lf)) {
    __builtin_trap();
  }

  // The table-driven and folded CRC against the bit-by-bit definition.
  unsigned crc = 0;
  for (const char c : text) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
  }
  if (tamrix::meter::TelegramCrc(text) != crc) __builtin_trap();

  // Short inputs also serve as a kW value: its W text must be that of the product.
  if (size <= 64) {
    tamrix::block::FixedText w;
    double number = 0.0;
    const bool is_number = tamrix::block::ParseDecimal(text, ',', number);
    if (tamrix::meter::ThousandfoldText(text, w) != is_number) __builtin_trap();
    if (is_number && w.view() != tamrix::block::NumberText(
                                     static_cast<tamrix::block::Wide>(number) * 1000.0L, ',')
                                     .view()) {
      __builtin_trap();
    }
  }
  return 0;
}
