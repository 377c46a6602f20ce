// Calls a plug-in export the way the host does on 32-bit Windows, in a few
// lines of assembly: arguments in EAX, EDX, ECX, an optional fourth pushed.
#pragma once

#include <cstdint>

struct AbiCall {
  void* function;
  std::uint32_t eax, edx, ecx;
  bool push_fourth;
  std::uint32_t fourth;
};

struct AbiResult {
  std::uint32_t eax;
  std::int32_t stack_left;  ///< bytes the callee left on the stack (0 when it popped its argument)
  bool kept_ebx, kept_esi, kept_edi, kept_ebp;
};

AbiResult CallExport(const AbiCall& call);
