// The boundary to the host: the export binding and the guard every export runs in.
#pragma once

#include <cstdint>

#if defined(_WIN32) && defined(__i386__)
// The host's register convention: EAX, EDX, ECX, then the stack, popped by the callee.
#define TAMRIX_EXPORT extern "C" __declspec(dllexport) __attribute__((regparm(3), stdcall))
#elif defined(_WIN32)
#define TAMRIX_EXPORT extern "C" __declspec(dllexport)
#else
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
