// Decoding of one DSMR P1 telegram into the meter's reading values. Pure: no
// I/O, no heap, no state; the block applies the result to its outputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "core/block/quantity.h"
#include "core/block/text.h"

namespace tamrix::meter {

using block::FixedText;

/// How a value's text is made from its line.
enum class Scaling {
  kAsSent,        ///< the value before "*", "." becoming ","
  kThousandfold,  ///< kW on the wire, W on the pin: the value times 1000
  kBracket,       ///< everything between the brackets, as sent
  kTimeStamp,     ///< YYMMDDhhmmssX becomes "DD-MM-20YY hh:mm X"
  kGasLine,       ///< DSMR 2.2 / 3.0: the gas reading alone in brackets on its own line
};

/// One value of the meter: where it comes from, where it shows, where it is logged.
struct MeterValue {
  std::string_view obis;  ///< the line's code; empty for the line that starts with "("
  std::string_view pin;   ///< the output pin's name
  std::string_view name;  ///< the name in MeterReading and the log's column
  /// Where it is published, under the names Home Assistant's energy tools
  /// know; empty when it is not.
  std::string_view topic;
  Scaling scaling;
  int log_column;  ///< position among the logged values; -1 when shown but not logged
  /// What the value can be, in the unit its pin shows (W for the × 1000
  /// rows); none for a text.
  block::Plausible plausible = {};
  /// The unit after "*" that the row expects (also taken: none); empty when not checked.
  std::string_view unit = {};
  /// A unit a thousand times smaller that the row also takes and scales to `unit`.
  std::string_view milli_unit = {};
  /// The code of a meter total that stands in for this row when the telegram
  /// has no line with `obis` (meters that send one total instead of tariffs);
  /// read by the row's rules. Empty: none.
  std::string_view total = {};
};

// What a meter's values can be: far beyond any house's connection, within
// what the DSMR formats can carry.
inline constexpr block::Plausible kCounterRange{0, 1000000};  // kWh, m3
inline constexpr block::Plausible kPowerRange{0, 100000};     // W
inline constexpr block::Plausible kVoltageRange{0, 500};      // V
inline constexpr block::Plausible kCurrentRange{0, 500};      // A

/// Every value, in the order of its output slots from kFirstValueSlot on.
/// A line's code may carry a billing-period suffix ("1-0:1.8.0*255", German
/// meters): "*" and digits before the "(" are not part of the code.
/// Powers are in W, energies in kWh, voltages in V, currents in A, gas in m3,
/// exactly as many digits as the meter sent (a value the meter sent in Wh or W
/// is written as a number, like the × 1000 rows).
inline constexpr MeterValue kMeterValues[] = {
    {"1-0:1.8.1", "$181", "M181", "energy_delivered_tariff1", Scaling::kAsSent, 0, kCounterRange,
     "kWh", "Wh", "1-0:1.8.0"},  // in, tariff 1
    {"1-0:1.8.2", "$182", "M182", "energy_delivered_tariff2", Scaling::kAsSent, 1, kCounterRange,
     "kWh", "Wh"},  // in, tariff 2
    {"1-0:2.8.1", "$281", "M281", "energy_returned_tariff1", Scaling::kAsSent, 2, kCounterRange,
     "kWh", "Wh", "1-0:2.8.0"},  // out, tariff 1
    {"1-0:2.8.2", "$282", "M282", "energy_returned_tariff2", Scaling::kAsSent, 3, kCounterRange,
     "kWh", "Wh"},  // out, tariff 2
    {"1-0:1.7.0", "$170", "M170", "power_delivered", Scaling::kThousandfold, 4, kPowerRange, "kW",
     "W"},  // actual power in
    {"1-0:2.7.0", "$270", "M270", "power_returned", Scaling::kThousandfold, 5, kPowerRange, "kW",
     "W"},  // actual power out
    {"1-0:32.7.0", "$3270", "M3270", "voltage_l1", Scaling::kAsSent, 6, kVoltageRange,
     "V"},  // voltage L1
    {"1-0:52.7.0", "$5270", "M5270", "voltage_l2", Scaling::kAsSent, 7, kVoltageRange,
     "V"},  // voltage L2
    {"1-0:72.7.0", "$7270", "M7270", "voltage_l3", Scaling::kAsSent, 8, kVoltageRange,
     "V"},  // voltage L3
    {"1-0:31.7.0", "$3170", "M3170", "current_l1", Scaling::kAsSent, 9, kCurrentRange,
     "A"},  // current L1
    {"1-0:51.7.0", "$5170", "M5170", "current_l2", Scaling::kAsSent, 10, kCurrentRange,
     "A"},  // current L2
    {"1-0:71.7.0", "$7170", "M7170", "current_l3", Scaling::kAsSent, 11, kCurrentRange,
     "A"},  // current L3
    {"1-0:21.7.0", "$2170", "M2170", "power_delivered_l1", Scaling::kThousandfold, 12, kPowerRange,
     "kW", "W"},  // power in, L1
    {"1-0:41.7.0", "$4170", "M4170", "power_delivered_l2", Scaling::kThousandfold, 13, kPowerRange,
     "kW", "W"},  // power in, L2
    {"1-0:61.7.0", "$6170", "M6170", "power_delivered_l3", Scaling::kThousandfold, 14, kPowerRange,
     "kW", "W"},  // power in, L3
    {"1-0:22.7.0", "$2270", "M2270", "power_returned_l1", Scaling::kThousandfold, 15, kPowerRange,
     "kW", "W"},  // power out, L1
    {"1-0:42.7.0", "$4270", "M4270", "power_returned_l2", Scaling::kThousandfold, 16, kPowerRange,
     "kW", "W"},  // power out, L2
    {"1-0:62.7.0", "$6270", "M6270", "power_returned_l3", Scaling::kThousandfold, 17, kPowerRange,
     "kW", "W"},  // power out, L3
    {"0-0:96.14.0", "$Tar", "Tar", "electricity_tariff", Scaling::kBracket,
     19},                                                                        // tariff indicator
    {"0-0:1.0.0", "$LstM", "Time", "", Scaling::kTimeStamp, -1},                 // telegram time
    {"", "$Gas", "Gas", "gas_delivered", Scaling::kGasLine, 18, kCounterRange},  // gas reading
};

/// The text outputs fed by a reading: slots 10 ($181) to 30 ($Gas).
inline constexpr std::size_t kFirstValueSlot = 10;
inline constexpr std::size_t kValueSlotCount = std::size(kMeterValues);

/// Number of values a reading stores in the measurement log.
inline constexpr std::size_t kLoggedValueCount = [] {
  std::size_t n = 0;
  for (const MeterValue& v : kMeterValues) n += v.log_column >= 0 ? 1 : 0;
  return n;
}();

/// The log's value columns in table order: M181 ... M6270, Gas, Tar.
inline constexpr std::array<std::string_view, kLoggedValueCount> kLogColumnNames = [] {
  std::array<std::string_view, kLoggedValueCount> names{};
  for (const MeterValue& v : kMeterValues) {
    if (v.log_column >= 0) names[static_cast<std::size_t>(v.log_column)] = v.name;
  }
  return names;
}();

/// The meter's reading: one text per row of kMeterValues, with a decimal comma.
struct MeterReading {
  std::array<FixedText, kValueSlotCount> values;
};

/// The reading value shown on text slot kFirstValueSlot + index.
inline const FixedText& SlotValue(const MeterReading& reading, std::size_t index) noexcept {
  return reading.values[index];
}

/// The logged values in column order (kLogColumnNames). The views point into `reading`.
std::array<std::string_view, kLoggedValueCount> LoggedValues(const MeterReading& reading) noexcept;

/// How a block reads its telegrams.
struct DecodeOptions {
  /// DSMR 4 and 5 in full (element 52): the gas reading of the M-Bus gas
  /// meter's 24.2.1 / 24.2.3 line, and the CRC after "!" checked; a telegram
  /// that declares version 4 or later ("1-3:0.2.8(40)" and up) must carry it.
  bool dsmr45 = false;
};

/// What the CRC after "!" said (DecodeOptions::dsmr45 only).
enum class CrcCheck {
  kAbsent,  ///< nothing after "!" in a telegram without a version line (DSMR 2.2 / 3),
            ///< or not looked at
  kPassed,  ///< one to four hex digits (either case) whose number is the CRC
  /// They do not match; what follows "!" is no CRC (five hex digits or more,
  /// other characters); or a telegram of version 4 or later came without one.
  kMismatch,
};

/// What kept a telegram from being a clean reading; the first four are no reading at all.
enum class TelegramFault {
  kNone,         ///< a reading, every line as its row expects
  kNoHeader,     ///< no line began with "/": the text held no telegram
  kCrcMismatch,  ///< the CRC failed (see DecodedTelegram::crc); nothing was decoded
  kNoValues,     ///< a telegram in which not one line of the block's values was found
  /// A reading; a × 1000 line's value was empty or not a number (the first such
  /// line in fault_line). That value stays as if the line were missing.
  kBadValue,
  /// A reading; a line's unit was neither its row's unit nor the thousandth of
  /// it (the first such line in fault_line). Its value is taken as in the row's unit.
  kOddUnit,
};

struct DecodedTelegram {
  /// The gravest fault met: kBadValue outranks kOddUnit.
  TelegramFault fault = TelegramFault::kNone;
  /// The line of kBadValue or kOddUnit, blanks and control characters trimmed; empty otherwise.
  FixedText fault_line;
  /// What the CRC check said; kMismatch comes with fault kCrcMismatch.
  CrcCheck crc = CrcCheck::kAbsent;
  /// Every value "0" except those whose line was found.
  MeterReading reading;
  /// Bit i set: the line of slot kFirstValueSlot + i was found, so the slot is written.
  std::uint32_t found = 0;

  bool SlotFound(std::size_t index) const noexcept { return ((found >> index) & 1u) != 0; }
  /// Whether the outputs and the log take this reading.
  bool IsReading() const noexcept {
    return fault == TelegramFault::kNone || fault == TelegramFault::kBadValue ||
           fault == TelegramFault::kOddUnit;
  }
};

/// `value` (decimal digits with "," as separator, as the meter sent them in
/// kW) times 1000, in the form NumberText writes with ",": the W text. False,
/// leaving `out` alone, when `value` is not a number.
bool ThousandfoldText(std::string_view value, FixedText& out) noexcept;

/// CRC16/ARC (polynomial 0xA001 reflected, initial 0) of `bytes`: the DSMR 4/5
/// telegram CRC, taken over the bytes from "/" up to and including "!".
std::uint16_t TelegramCrc(std::string_view bytes) noexcept;

/// Decodes `received`: the text of one telegram up to its "!" (with
/// options.dsmr45, what the reader took after it: the CRC, up to the line end
/// or the next telegram's "/"). Lines end in CR LF or in LF alone. Runs in time linear in the
/// text's length and never fails; text that is not a telegram gives fault kNoHeader.
DecodedTelegram DecodeTelegram(std::string_view received, DecodeOptions options = {}) noexcept;

}  // namespace tamrix::meter
