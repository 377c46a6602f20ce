// Calls a plug-in export the way the host does on 32-bit Windows, in a few
// lines of assembly: arguments in EAX, EDX, ECX, an optional fourth pushed.
#pragma once

#include <cstdint>

struct AbiCall {
  void* function;
  std::uint32_t eax, edx, ecx;
  bool push_fourth;
  std::uint32_t fourth;
  /// When not 0: the x87 control word the caller has during the call (a Delphi
  /// host runs with invalid operation, zero divide and overflow unmasked: 0x1332).
  std::uint16_t fpu_control = 0;
};

struct AbiResult {
  std::uint32_t eax;
  std::int32_t stack_left;  ///< bytes the callee left on the stack (0 when it popped its argument)
  bool kept_ebx, kept_esi, kept_edi, kept_ebp;
  std::uint16_t fpu_control_after;  ///< the control word the callee returned with
};

AbiResult CallExport(const AbiCall& call);
