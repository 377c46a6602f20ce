#include "core/block/export.h"

namespace tamrix::block {

#if defined(__i386__) || defined(__x86_64__)
FpuScope::FpuScope() noexcept {
  __asm__ volatile("fnstcw %0" : "=m"(x87_));
  const std::uint16_t ours = 0x037F;  // all masked, 64-bit precision, round to nearest
  __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(ours));
#if defined(__SSE__)
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr_));
  const std::uint32_t sse = (mxcsr_ & ~0x7FBFu) | 0x1F80u;  // masked, nearest, flags cleared
  __asm__ volatile("ldmxcsr %0" : : "m"(sse));
#endif
}

FpuScope::~FpuScope() {
  // Clear what our code raised so the host's unmasked exceptions do not fire later.
  __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(x87_));
#if defined(__SSE__)
  const std::uint32_t restored = mxcsr_ & ~0x3Fu;
  __asm__ volatile("ldmxcsr %0" : : "m"(restored));
#endif
}
#else
FpuScope::FpuScope() noexcept = default;
FpuScope::~FpuScope() = default;
#endif

}  // namespace tamrix::block
