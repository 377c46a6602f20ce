// The published view of a block's readings: totals that never go backwards
// (a day's counter may start again on a new day), values outside what they
// can be held back, and one line per episode that says so.
#include "host/outputs/published_view.h"

#include <gtest/gtest.h>

#include <string>

namespace tamrix::host {
namespace {

// One step of a story: the pin as the plug-in names it, the text read from it, the day it was read
// on, the verdict Admit must give and the note it must leave.
struct Reading {
  const char* pin;
  const char* text;
  const char* day;
  bool published;
  // The test fills the note with "left over" before each call, so an empty expected note checks
  // that Admit cleared it and did not leave it untouched.
  const char* note;  // "" for none
};

// One parameterised case. The named plug-in's catalogue turns each pin into a value. The view
// starts from kept, and the readings go through that one view in order, because each published
// total becomes the floor the later readings are measured against.
struct Story {
  const char* name;
  const char* plugin;
  BlockTotals kept;  // from the state file
  std::vector<Reading> readings;
};

// Worked through the first story: 4.426 is published and becomes the floor. The first 0 is held
// with a note. The second 0 is held silently because the episode is still open. 4.426 again ends
// the episode. On the next day 0.000 is measured against the newer 4.427 and opens a new episode.
// A power of 0 passes because a power is not a total, but 150000 is outside its range. In the
// third story, kept totals act as floors from the first reading on. energy_today is only exempt on
// a day later than its kept day.
const Story kStories[] = {
    {"MeterZeroIsHeldUntilTheRealValueComesBack",
     "Tesmora",
     {},
     {{"$181", "4.426", "2026-06-21", true, ""},
      {"$181", "0", "2026-06-21", false,
       "energy_delivered_tariff1 0 is below 4.426; not published"},
      {"$181", "0", "2026-06-21", false, ""},  // once per episode
      {"$181", "4.426", "2026-06-21", true, ""},
      {"$181", "4.427", "2026-06-22", true, ""},
      {"$181", "0.000", "2026-06-22", false,
       "energy_delivered_tariff1 0.000 is below 4.427; not published"},  // a new episode
      {"$Gas", "1234.567", "2026-06-22", true, ""},
      {"$Gas", "0", "2026-06-23", false, "gas_delivered 0 is below 1234.567; not published"},
      {"$170", "0", "2026-06-23", true, ""},  // a power may drop
      {"$170", "150000", "2026-06-23", false,
       "power_delivered 150000 is outside 0 to 100000 W; not published"},
      {"$3270", "230.1", "2026-06-23", true, ""},
      {"$3270", "6553.5", "2026-06-23", false,
       "voltage_l1 6553.5 is outside 0 to 500 V; not published"},
      {"$Tar", "2", "2026-06-23", true, ""}}},
    {"InverterAtDuskAndAsleep",
     "Zolder",
     {},
     {{"$Etot", "12345.6", "2026-06-21", true, ""},
      {"$Etdy", "18.40", "2026-06-21", true, ""},
      {"$Etot", "0.0", "2026-06-21", false, "energy_total 0.0 is below 12345.6; not published"},
      {"$Etdy", "0.00", "2026-06-21", false, "energy_today 0.00 is below 18.40; not published"},
      {"$Tmp", "6532.6", "2026-06-21", false,
       "temperature 6532.6 is outside -40 to 150 °C; not published"},
      {"$Tmp", "6553.5", "2026-06-21", false, ""},
      {"$Tmp", "31.2", "2026-06-21", true, ""},
      {"$Tmp", "6532.6", "2026-06-21", false,
       "temperature 6532.6 is outside -40 to 150 °C; not published"},
      {"$PAC", "65280", "2026-06-21", false,
       "power_ac 65280 is outside 0 to 30000 W; not published"},
      {"$Etot", "12345.6", "2026-06-21", true, ""},  // the same total again
      // The next day: the day's counter starts again at its first reading ...
      {"$Etdy", "0.10", "2026-06-22", true, ""},
      // ... and only there.
      {"$Etdy", "0.00", "2026-06-22", false, "energy_today 0.00 is below 0.10; not published"},
      {"$Etdy", "0.20", "2026-06-22", true, ""},
      // A total never starts again, whatever the day.
      {"$Etot", "0.0", "2026-06-23", false, "energy_total 0.0 is below 12345.6; not published"}}},
    {"TotalsKeptFromAnEarlierRun",
     "Loods",
     {{"energy_total", {"500.5", "2026-06-20"}}, {"energy_today", {"7.00", "2026-06-20"}}},
     {{"$Etot", "499.9", "2026-06-21", false, "energy_total 499.9 is below 500.5; not published"},
      {"$Etdy", "6.00", "2026-06-20", false, "energy_today 6.00 is below 7.00; not published"},
      {"$Etdy", "0.50", "2026-06-21", true, ""},
      {"$UpT", "10.0", "2026-06-21", true, ""}}},
};

class PublishedViewStory : public ::testing::TestWithParam<Story> {};

// Each reading is checked for both the verdict and the exact note, so a wrong message fails even
// when the verdict is right.
TEST_P(PublishedViewStory, HoldsBackWhatHomeAssistantWouldMisread) {
  const Story& story = GetParam();
  const PluginDescription* plugin = Describe(story.plugin);
  // Stops the story when the plug-in name is unknown, since the loop would otherwise call Find
  // through a null pointer.
  ASSERT_NE(plugin, nullptr);
  PublishedView view(story.kept);
  std::size_t i = 0;
  for (const Reading& r : story.readings) {
    // Labels every failure with the reading's index, pin and text, so one bad reading in a long
    // story can be found.
    SCOPED_TRACE("reading " + std::to_string(i++) + ": " + r.pin + " " + r.text);
    const CatalogueValue* v = plugin->Find(r.pin);
    // A pin missing from the catalogue stops the story before Admit could be handed a null value.
    ASSERT_NE(v, nullptr);
    std::string note = "left over";
    EXPECT_EQ(view.Admit(*v, r.text, r.day, note), r.published);
    EXPECT_EQ(note, r.note);
  }
}

// Gives each instantiated test the story's name instead of an index. GoogleTest needs these names
// to be unique and made of letters, digits and underscores, which all three names are.
std::string StoryName(const ::testing::TestParamInfo<Story>& story) {
  return story.param.name;
}

INSTANTIATE_TEST_SUITE_P(Stories, PublishedViewStory, ::testing::ValuesIn(kStories), StoryName);

// Traced: 100.0 is kept from the 20th. 100.5 on the 21st is above it, so it is published and
// replaces both the value and the day. 0.0 is held and changes nothing. The power is admitted but
// is not a total, so totals() holds exactly one entry.
TEST(PublishedView, KeepsTheLastTotalPublishedAndItsDay) {
  PublishedView view({{"energy_total", {"100.0", "2026-06-20"}}});
  const CatalogueValue& total = *Describe("Zolder")->Find("$Etot");
  const CatalogueValue& power = *Describe("Zolder")->Find("$PAC");
  std::string note;
  EXPECT_TRUE(view.Admit(total, "100.5", "2026-06-21", note));
  EXPECT_FALSE(view.Admit(total, "0.0", "2026-06-21", note));
  EXPECT_TRUE(view.Admit(power, "1234", "2026-06-21", note));  // not a total: not kept
  const BlockTotals want = {{"energy_total", {"100.5", "2026-06-21"}}};
  EXPECT_EQ(view.totals(), want);
}

// Checks the catalogue's own rules for every value of every plug-in. These are the rules the
// stories above rely on when they pick which readings get a range check and which get a floor.
TEST(PublishedView, EveryNumberHasItsRangeAndTheCountersAreTotals) {
  for (const PluginDescription& p : Catalogue()) {
    for (const CatalogueValue& v : p.values) {
      SCOPED_TRACE(std::string(p.name) + " " + std::string(v.pin));
      EXPECT_EQ(v.plausible.Bounded(), v.quantity != Quantity::kText);
      EXPECT_EQ(IsTotal(v), v.quantity == Quantity::kEnergy || v.quantity == Quantity::kGas ||
                                v.quantity == Quantity::kDuration);
      // Only the energy_today topic restarts daily, so the new-day exemption seen in the stories
      // applies to that counter and to no total.
      EXPECT_EQ(v.restarts_daily, v.topic == "energy_today");
    }
  }
}

}  // namespace
}  // namespace tamrix::host
