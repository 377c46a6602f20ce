// Fuzz target for the inverter reply decoder: any bytes from a logger must
// be sized, checked and (when intact) decoded without a fault, and what the
// checks say must hold together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "inverter/link.h"

namespace {

using namespace tamrix::inverter;

// `text` with `from` written as `to`, compared with `other`.
bool SameButSeparator(std::string_view text, std::string_view other) {
  if (text.size() != other.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != other[i] && !(text[i] == '.' && other[i] == ',')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> received(data, size);
  const std::size_t expected = ExpectedFrameSize(received);
  if (expected > kReplyCapacity) __builtin_trap();
  const FrameCheck check = CheckDataFrame(received);
  if (size == 0 && check != FrameCheck::kEmpty) __builtin_trap();
  if (check != FrameCheck::kOk) return 0;
  // An intact frame has a size, and all of it arrived.
  if (expected == 0 || expected > size) __builtin_trap();

  ReplyBuffer reply{};
  std::copy_n(data, std::min(size, reply.size()), reply.begin());
  InverterReading point, comma;
  DecodeReading(reply, '.', point);
  DecodeReading(reply, ',', comma);
  const std::string_view serial = SerialText(reply);
  if (serial.size() > 16 || serial.find('\0') != std::string_view::npos) __builtin_trap();
  // The separator is the only difference the regional setting makes.
  const tamrix::block::FixedText InverterReading::*fields[] = {
      &InverterReading::Tmp, &InverterReading::Etdy, &InverterReading::PAC,
      &InverterReading::VAC, &InverterReading::IAC,  &InverterReading::VPV,
      &InverterReading::IPV, &InverterReading::Etot, &InverterReading::UpT};
  for (const auto field : fields) {
    if ((point.*field).empty() || !SameButSeparator((point.*field).view(), (comma.*field).view())) {
      __builtin_trap();
    }
  }
  return 0;
}
