// The real DLLs called exactly as the host calls them: register arguments,
// the fourth on the stack popped by the callee, EBX/ESI/EDI/EBP preserved.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/abi/abi_call.h"

namespace {

// One plug-in DLL: its file name without extension, the counts its NumInputs and NumOutputs
// exports must report, and the expected name of input 0.
struct PluginCase {
  const char* name;
  unsigned inputs, outputs;
  const char* first_input;  // the name of input 0
};

class AbiTest : public ::testing::TestWithParam<PluginCase> {
 protected:
  void SetUp() override {
    // The DLL is looked up by name under TAMRIX_PLUGIN_DIR; the ASSERT stops the test before any
    // export is called when loading fails.
    const std::string path = std::string(TAMRIX_PLUGIN_DIR) + "/" + GetParam().name + ".dll";
    module_ = ::LoadLibraryA(path.c_str());
    ASSERT_NE(module_, nullptr) << path;
  }
  void TearDown() override {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  // Looks up an export by its undecorated name; a missing one records a non-fatal failure and
  // yields null.
  void* Export(const char* name) {
    void* p = reinterpret_cast<void*>(::GetProcAddress(module_, name));
    EXPECT_NE(p, nullptr) << name;
    return p;
  }
  // Every argument travels as a 32-bit register or stack value, so buffer addresses are narrowed
  // to 32 bits.
  static std::uint32_t Addr(const void* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
  }
  // These are the calling-convention rules every export shares: the callee popped exactly what was
  // pushed, and all four sentinel registers came back intact.
  static void ExpectClean(const AbiResult& r, const char* what) {
    EXPECT_EQ(r.stack_left, 0) << what;
    EXPECT_TRUE(r.kept_ebx && r.kept_esi && r.kept_edi && r.kept_ebp) << what;
  }
  HMODULE module_ = nullptr;
};

TEST_P(AbiTest, CountsComeBackInAL) {
  // All three argument registers carry a pattern to show the count export ignores them; only AL is
  // compared, so the upper bits of EAX may hold anything.
  const AbiResult in =
      CallExport({Export("NumInputs"), 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, false, 0});
  ExpectClean(in, "NumInputs");
  EXPECT_EQ(in.eax & 0xFF, GetParam().inputs);
  const AbiResult out = CallExport({Export("NumOutputs"), 0, 0, 0, false, 0});
  ExpectClean(out, "NumOutputs");
  EXPECT_EQ(out.eax & 0xFF, GetParam().outputs);
}

TEST_P(AbiTest, PinNamesWithTheChannelInEAX) {
  std::array<std::uint8_t, 16> buf;
  buf.fill(0xA5);
  // Channel 0 with garbage in the upper bits of EAX.
  ExpectClean(CallExport({Export("InputName"), 0xFFFFFF00, Addr(buf.data()), 0, false, 0}),
              "InputName");
  const std::string first = GetParam().first_input;
  // The name comes back with a length prefix and no terminator: byte 0 holds the length and the
  // text follows.
  EXPECT_EQ(buf[0], first.size());
  EXPECT_EQ(0, std::memcmp(buf.data() + 1, first.data(), first.size()));
  EXPECT_EQ(buf[first.size() + 1], 0xA5);  // the byte after the name keeps its value
  if (first == "Clk") {
    // Tesmora's first input is /Clk, so only the other two DLLs reach this branch, which checks
    // the whole prefix against literal bytes, the fill byte included.
    const std::uint8_t clk[] = {3, 67, 108, 107, 0xA5};
    EXPECT_EQ(0, std::memcmp(buf.data(), clk, sizeof clk));
  }

  std::array<std::uint8_t, 16> one, via257;
  one.fill(0);
  via257.fill(0);
  CallExport({Export("InputName"), 1, Addr(one.data()), 0, false, 0});
  // Channel 257 has low byte 1, so it must yield the same name as channel 1: only the low 8 bits
  // of EAX select the pin.
  CallExport({Export("InputName"), 257, Addr(via257.data()), 0, false, 0});
  EXPECT_EQ(one, via257);
  // A non-zero length shows both buffers were written, not just left equal in their zero fill.
  EXPECT_GT(one[0], 0);

  for (const char* fn : {"InputName", "OutputName"}) {
    const unsigned count = std::string(fn) == "InputName" ? GetParam().inputs : GetParam().outputs;
    // These channels name no pin, and the export must write nothing for them; for Zolder's inputs
    // they are 11, 12 and 255.
    for (const unsigned channel : {count, count + 1, 255u}) {
      std::array<std::uint8_t, 300> untouched;
      // A varied 300-byte pattern would reveal a write of any length, even one longer than a
      // length byte plus 255 characters.
      for (std::size_t i = 0; i < untouched.size(); ++i)
        untouched[i] = static_cast<std::uint8_t>(i * 7);
      const auto before = untouched;
      ExpectClean(CallExport({Export(fn), channel, Addr(untouched.data()), 0, false, 0}), fn);
      EXPECT_EQ(untouched, before) << fn << " " << channel;
    }
  }
}

TEST_P(AbiTest, RunWithTheFourthArgumentOnTheStack) {
  // Each pin and each user element gets a zero-filled 10-byte slot; room is made for 101 user
  // elements.
  std::vector<std::uint8_t> inputs(10 * GetParam().inputs, 0), outputs(10 * GetParam().outputs, 0),
      user(10 * 101, 0);
  // One 256-byte text buffer per pin on the wider side; slots is the pointer array whose address
  // goes in the fourth, stack-passed argument.
  std::vector<std::array<char, 256>> texts(std::max(GetParam().inputs, GetParam().outputs));
  std::vector<char*> slots;
  for (auto& t : texts) {
    t.fill(0);
    slots.push_back(t.data());
  }
  // SimStart is called with the same three buffers before the step, and it receives no stack
  // argument.
  ExpectClean(CallExport({Export("SimStart"), Addr(inputs.data()), Addr(outputs.data()),
                          Addr(user.data()), false, 0}),
              "SimStart");
  const AbiResult step =
      CallExport({Export("CalculateEx"), Addr(inputs.data()), Addr(outputs.data()),
                  Addr(user.data()), true, Addr(slots.data())});
  ExpectClean(step, "CalculateEx");
  // The step wrote through the stack argument: some text slot now holds text.
  bool wrote = false;
  for (const auto& t : texts) wrote = wrote || t[0] != 0;
  EXPECT_TRUE(wrote);
  ExpectClean(CallExport({Export("SimStop"), 0, 0, 0, false, 0}), "SimStop");
}

TEST_P(AbiTest, StepUnderADelphiFpuStateWithNaNSettings) {
  // A host with FPU exceptions unmasked, and user elements holding NaN: the step
  // must neither fault nor hand the host back another control word.
  constexpr std::uint16_t kDelphi = 0x1332;
  constexpr std::uint16_t kReservedBit = 0x0040;  // reads back as 1 whatever was loaded
  std::vector<std::uint8_t> inputs(10 * GetParam().inputs, 0), outputs(10 * GetParam().outputs, 0),
      user(10 * 101, 0);
  // The same 10-byte quiet NaN pattern as the codec tests fills 100 user elements and every input
  // slot.
  const std::uint8_t nan[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F};
  for (std::size_t e = 0; e < 100; ++e) std::memcpy(user.data() + 10 * e, nan, 10);
  for (std::size_t i = 0; i < GetParam().inputs; ++i) std::memcpy(inputs.data() + 10 * i, nan, 10);
  std::vector<std::array<char, 256>> texts(std::max(GetParam().inputs, GetParam().outputs));
  std::vector<char*> slots;
  for (auto& t : texts) {
    t.fill(0);
    slots.push_back(t.data());
  }
  AbiCall start{
      Export("SimStart"), Addr(inputs.data()), Addr(outputs.data()), Addr(user.data()), false, 0};
  start.fpu_control = kDelphi;
  const AbiResult started = CallExport(start);
  ExpectClean(started, "SimStart");
  // OR-ing the reserved bit into both sides compares the control words while ignoring that bit,
  // whatever it reads back as.
  EXPECT_EQ(started.fpu_control_after | kReservedBit, kDelphi | kReservedBit);
  AbiCall step{
      Export("CalculateEx"), Addr(inputs.data()), Addr(outputs.data()), Addr(user.data()), true,
      Addr(slots.data())};
  step.fpu_control = kDelphi;
  // Three steps in a row show that the control word is still handed back unchanged after repeated
  // calls, not just after the first.
  for (int i = 0; i < 3; ++i) {
    const AbiResult r = CallExport(step);
    ExpectClean(r, "CalculateEx");
    EXPECT_EQ(r.fpu_control_after | kReservedBit, kDelphi | kReservedBit);
  }
}

// The DLL name becomes the test name suffix, for example
// Plugins/AbiTest.CountsComeBackInAL/Zolder.
INSTANTIATE_TEST_SUITE_P(Plugins, AbiTest,
                         ::testing::Values(PluginCase{"Zolder", 11, 24, "Clk"},
                                           PluginCase{"Loods", 11, 24, "Clk"},
                                           PluginCase{"Tesmora", 9, 33, "/Clk"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
