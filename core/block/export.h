// The boundary to the host: the export binding and the guard every export runs in.
#pragma once

#include <cstdint>

// The one place that knows the host's binding; the host runner calls through
// TAMRIX_CALLCONV too.
#if defined(_WIN32) && defined(__i386__)
// The host's register convention: EAX, EDX, ECX, then the stack, popped by the callee.
#define TAMRIX_CALLCONV __attribute__((regparm(3), stdcall))
#define TAMRIX_EXPORT extern "C" __declspec(dllexport) TAMRIX_CALLCONV
#elif defined(_WIN32)
#define TAMRIX_CALLCONV
#define TAMRIX_EXPORT extern "C" __declspec(dllexport)
#else
#define TAMRIX_CALLCONV
#define TAMRIX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace tamrix::block {

/// Puts the FPU into the state this code expects (all exceptions masked, round
/// to nearest) for the length of an export, and gives the host its own back.
/// Hosts built with Delphi unmask FPU exceptions, which would turn a NaN
/// comparison in our code into a hardware fault.
class FpuScope {
 public:
  FpuScope() noexcept;
  ~FpuScope();
  FpuScope(const FpuScope&) = delete;
  FpuScope& operator=(const FpuScope&) = delete;

 private:
  std::uint16_t x87_ = 0;
  std::uint32_t mxcsr_ = 0;
};

/// Runs `body` so that nothing leaves it: every exception is caught here.
template <class Body>
void Guarded(Body&& body) noexcept {
  FpuScope fpu;
  try {
    body();
  } catch (...) {
  }
}

/// As Guarded, for exports with a result; `fallback` when the body throws.
template <class Result, class Body>
Result GuardedResult(Result fallback, Body&& body) noexcept {
  FpuScope fpu;
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

}  // namespace tamrix::block

/// Defines the eight exports of a plug-in whose block lives in namespace `ns`,
/// which provides kInputPins, kOutputPins (arrays of names),
/// Configure(ValueArray user), SimStart(ValueArray outputs, ValueArray user) and
/// CalculateEx(ValueArray inputs, ValueArray outputs, ValueArray user, TextSlots).
/// Each export runs inside the guard; the host's InputValues at run start are not read.
#define TAMRIX_DEFINE_BLOCK_EXPORTS(ns)                                                           \
  TAMRIX_EXPORT std::uint8_t NumInputs() {                                                        \
    return ::tamrix::block::GuardedResult<std::uint8_t>(                                          \
        0, [] { return static_cast<std::uint8_t>(ns::kInputPins.size()); });                      \
  }                                                                                               \
  TAMRIX_EXPORT std::uint8_t NumOutputs() {                                                       \
    return ::tamrix::block::GuardedResult<std::uint8_t>(                                          \
        0, [] { return static_cast<std::uint8_t>(ns::kOutputPins.size()); });                     \
  }                                                                                               \
  TAMRIX_EXPORT void InputName(std::uint32_t channel, std::uint8_t* name) {                       \
    ::tamrix::block::Guarded(                                                                     \
        [&] { ::tamrix::block::WritePinName(ns::kInputPins, channel, name); });                   \
  }                                                                                               \
  TAMRIX_EXPORT void OutputName(std::uint32_t channel, std::uint8_t* name) {                      \
    ::tamrix::block::Guarded(                                                                     \
        [&] { ::tamrix::block::WritePinName(ns::kOutputPins, channel, name); });                  \
  }                                                                                               \
  TAMRIX_EXPORT void Configure(std::uint8_t* user) {                                              \
    ::tamrix::block::Guarded([&] { ns::Configure(::tamrix::block::ValueArray(user)); });          \
  }                                                                                               \
  TAMRIX_EXPORT void SimStart(std::uint8_t* inputs, std::uint8_t* outputs, std::uint8_t* user) {  \
    ::tamrix::block::Guarded([&] {                                                                \
      (void)inputs;                                                                               \
      ns::SimStart(::tamrix::block::ValueArray(outputs), ::tamrix::block::ValueArray(user));      \
    });                                                                                           \
  }                                                                                               \
  TAMRIX_EXPORT void CalculateEx(std::uint8_t* inputs, std::uint8_t* outputs, std::uint8_t* user, \
                                 char** slots) {                                                  \
    ::tamrix::block::Guarded([&] {                                                                \
      ns::CalculateEx(::tamrix::block::ValueArray(inputs), ::tamrix::block::ValueArray(outputs),  \
                      ::tamrix::block::ValueArray(user), ::tamrix::block::TextSlots(slots));      \
    });                                                                                           \
  }                                                                                               \
  TAMRIX_EXPORT void SimStop() {                                                                  \
    ::tamrix::block::Guarded([] {});                                                              \
  }
