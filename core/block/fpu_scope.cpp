#include "core/block/export.h"

namespace tamrix::block {

#if defined(__i386__) || defined(__x86_64__)
namespace {
constexpr std::uint16_t kOurX87 = 0x037F;  // all masked, 64-bit precision, round to nearest
#if defined(__SSE__)
constexpr std::uint32_t kMxcsrFlags = 0x3Fu;
// Ours: all masked, round to nearest; the host's other bits kept, flags cleared.
constexpr std::uint32_t OurMxcsr(std::uint32_t host) noexcept {
  return (host & ~0x7FBFu) | 0x1F80u;
}
// The host's control already is ours: nothing to switch, and with every
// exception masked no flag our code raises can fire in the host later.
constexpr bool SameControl(std::uint32_t host) noexcept {
  return (host & ~kMxcsrFlags) == OurMxcsr(host);
}
#endif
}  // namespace

// Loading a control word stalls the pipeline, and an idle step is short: the
// words are switched (and the flags cleared) only where the host's differ
// from ours, as with hosts that unmask exceptions.
FpuScope::FpuScope() noexcept {
  __asm__ volatile("fnstcw %0" : "=m"(x87_));
  if (x87_ != kOurX87) {
    const std::uint16_t ours = kOurX87;
    __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(ours));
  }
#if defined(__SSE__)
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr_));
  if (!SameControl(mxcsr_)) {
    const std::uint32_t sse = OurMxcsr(mxcsr_);
    __asm__ volatile("ldmxcsr %0" : : "m"(sse));
  }
#endif
}

FpuScope::~FpuScope() {
  // Clear what our code raised so the host's unmasked exceptions do not fire later.
  if (x87_ != kOurX87) __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(x87_));
#if defined(__SSE__)
  if (!SameControl(mxcsr_)) {
    const std::uint32_t restored = mxcsr_ & ~kMxcsrFlags;
    __asm__ volatile("ldmxcsr %0" : : "m"(restored));
  }
#endif
}
#else
FpuScope::FpuScope() noexcept = default;
FpuScope::~FpuScope() = default;
#endif

}  // namespace tamrix::block
