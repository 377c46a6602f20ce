// A reading as a person reads it in --log: readable names and units from the
// catalogue, the failure in place of the values, never a raw pin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/catalogue.h"
#include "host/run/reading_line.h"

namespace tamrix::host {
namespace {

// Every output gets the same two true flags and an empty last field, so the cases differ only in
// pins and texts.
std::vector<ShownOutput> Outputs(std::initializer_list<std::pair<const char*, const char*>> pins) {
  std::vector<ShownOutput> outputs;
  for (const auto& [name, value] : pins) outputs.push_back({name, value, true, true, {}});
  return outputs;
}

// The number texts are reformatted: "000004,426" shows as 4.426, with leading zeros dropped and
// the comma turned into a point. Zero readings such as $281 and $270, and the $Tar pin, do not
// appear in the meter's line.
TEST(ReadingLine, ShortLinesWithNamesAndUnits) {
  const auto meter = Outputs({{"$181", "000004,426"},
                              {"$182", "000002,399"},
                              {"$281", "000000,000"},
                              {"$282", "000001,250"},
                              {"$170", "244"},
                              {"$270", "0"},
                              {"$Tar", "0002"},
                              {"$Gas", "00000,107"}});
  // With nothing drawn from the grid, the $170 zero is left out and the $270 value reads as power
  // sent to the grid.
  const auto sunny = Outputs({{"$170", "0"}, {"$270", "1530"}, {"$181", "000004,426"}});
  // The roof's texts are listed in a different order from the expected line, so the line's order
  // does not follow the order of the outputs.
  const auto roof = Outputs({{"$Tmp", "23.4"},
                             {"$Etdy", "7.21"},
                             {"$PAC", "2615"},
                             {"$VPV", "118.3"},
                             {"$Etot", "12861.9"},
                             {"$S/N", "NLDN202013212035"}});
  struct Case {
    const char* plugin;
    std::vector<ShownOutput> outputs;
    ReadingOutcome outcome;
    const char* status;
    std::string want;
  };
  // For kFailed, the values give way to "no reading: " and the status with its stars and edge
  // spaces removed. kNotLogged keeps the values and appends the trimmed status. A good outcome's
  // status, such as "--" or the connection banner, is not shown.
  const Case cases[] = {
      {"Tesmora", meter, ReadingOutcome::kGood, "--- Connected with P1-Port ---",
       "244 W from the grid · T1 4.426 kWh · T2 2.399 kWh · back T2 1.250 kWh · gas 0.107 m3"},
      {"Tesmora", sunny, ReadingOutcome::kGood, "", "1530 W to the grid · T1 4.426 kWh"},
      {"Tesmora", meter, ReadingOutcome::kFailed, "Connection Error: Read timed out",
       "no reading: Connection Error: Read timed out"},
      {"Zolder", roof, ReadingOutcome::kGood, "--",
       "2615 W · today 7.21 kWh · total 12861.9 kWh · PV 118.3 V · 23.4 °C"},
      {"Loods", roof, ReadingOutcome::kNotLogged, "*** No SQL dataBase Online ***",
       "2615 W · today 7.21 kWh · total 12861.9 kWh · PV 118.3 V · 23.4 °C · not logged: No SQL "
       "dataBase Online"},
      {"Zolder", roof, ReadingOutcome::kFailed, "*** Connection Timeout ***",
       "no reading: Connection Timeout"},
      {"Zolder", Outputs({{"$PAC", ""}}), ReadingOutcome::kGood, "--", "no values"},
  };
  // Besides the exact text, every line must stay within 160 bytes, which includes the multi-byte
  // separators and °C.
  for (const Case& c : cases) {
    const std::string line = ReadingLine(Describe(c.plugin), c.outputs, c.outcome, c.status);
    EXPECT_EQ(line, c.want) << c.plugin;
    EXPECT_LE(line.size(), 160u) << line;
  }
  // A plug-in the host does not know: its pins are listed instead.
  EXPECT_EQ(ReadingLine(nullptr, roof, ReadingOutcome::kGood, ""), "");
}

// The largest unit that divides the period exactly is chosen: 60000 ms is whole minutes, so it
// shows as 1 min. 90000 is not whole minutes, so it shows as 90 s. 1500 is not whole seconds, so
// it stays in ms.
TEST(ReadingLine, PeriodsForPeople) {
  EXPECT_EQ(PeriodText(60000), "1 min");
  EXPECT_EQ(PeriodText(600000), "10 min");
  EXPECT_EQ(PeriodText(90000), "90 s");
  EXPECT_EQ(PeriodText(1000), "1 s");
  EXPECT_EQ(PeriodText(300), "300 ms");
  EXPECT_EQ(PeriodText(1500), "1500 ms");
}

}  // namespace
}  // namespace tamrix::host
