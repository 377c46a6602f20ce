/*
 * Calls a plug-in export through a hand-written 32-bit assembly thunk and reports what the callee
 * left behind. CallExport copies the AbiCall into the extern "C" globals, runs tamrix_abi_call,
 * then builds an AbiResult from the registers, stack pointer and x87 control word that the thunk
 * stored into other globals. Those globals are the only channel between the C++ code and the
 * thunk, so calls must not overlap.
 */
#include "tests/abi/abi_call.h"

extern "C" {
// Shared with the assembly below; the test is single-threaded.
void* tamrix_abi_fn;
std::uint32_t tamrix_abi_a, tamrix_abi_b, tamrix_abi_c, tamrix_abi_d, tamrix_abi_push;
std::uint32_t tamrix_abi_esp_before, tamrix_abi_esp_after;
std::uint32_t tamrix_abi_eax, tamrix_abi_ebx, tamrix_abi_esi, tamrix_abi_edi, tamrix_abi_ebp;
std::uint16_t tamrix_abi_cw_in, tamrix_abi_cw_out, tamrix_abi_cw_saved;
void tamrix_abi_call();
}

// Sentinels in the registers the callee must preserve.
constexpr std::uint32_t kEbx = 0x11111111, kEsi = 0x22222222, kEdi = 0x33333333, kEbp = 0x44444444;

// ESP is recorded after the callee-saved pushes but before the optional fourth argument, so a
// callee that pops that argument brings ESP back to the recorded value. Reloading ESP from it
// before the pops lets the thunk return whatever the callee left on the stack. Pending x87
// exceptions are cleared before each control-word load, so a newly unmasked exception cannot fire
// on a stale flag.
__asm__(R"(
  .intel_syntax noprefix
  .text
  .globl _tamrix_abi_call
_tamrix_abi_call:
  push ebp
  push ebx
  push esi
  push edi
  mov  ebx, 0x11111111
  mov  esi, 0x22222222
  mov  edi, 0x33333333
  mov  ebp, 0x44444444
  fnstcw [_tamrix_abi_cw_saved]
  cmp  word ptr [_tamrix_abi_cw_in], 0
  je   2f
  fnclex
  fldcw [_tamrix_abi_cw_in]
2:
  mov  [_tamrix_abi_esp_before], esp
  cmp  dword ptr [_tamrix_abi_push], 0
  je   1f
  push dword ptr [_tamrix_abi_d]
1:
  mov  eax, [_tamrix_abi_a]
  mov  edx, [_tamrix_abi_b]
  mov  ecx, [_tamrix_abi_c]
  call dword ptr [_tamrix_abi_fn]
  mov  [_tamrix_abi_eax], eax
  mov  [_tamrix_abi_esp_after], esp
  mov  [_tamrix_abi_ebx], ebx
  mov  [_tamrix_abi_esi], esi
  mov  [_tamrix_abi_edi], edi
  mov  [_tamrix_abi_ebp], ebp
  fnstcw [_tamrix_abi_cw_out]
  fnclex
  fldcw [_tamrix_abi_cw_saved]
  mov  esp, [_tamrix_abi_esp_before]
  pop  edi
  pop  esi
  pop  ebx
  pop  ebp
  ret
  .att_syntax prefix
)");

AbiResult CallExport(const AbiCall& call) {
  tamrix_abi_fn = call.function;
  tamrix_abi_a = call.eax;
  tamrix_abi_b = call.edx;
  tamrix_abi_c = call.ecx;
  tamrix_abi_d = call.fourth;
  tamrix_abi_push = call.push_fourth ? 1u : 0u;
  tamrix_abi_cw_in = call.fpu_control;
  tamrix_abi_call();
  AbiResult r{};
  r.eax = tamrix_abi_eax;
  // A fourth argument that was pushed and not popped gives 4 here; one that the callee popped
  // gives 0.
  r.stack_left = static_cast<std::int32_t>(tamrix_abi_esp_before - tamrix_abi_esp_after);
  r.kept_ebx = tamrix_abi_ebx == kEbx;
  r.kept_esi = tamrix_abi_esi == kEsi;
  r.kept_edi = tamrix_abi_edi == kEdi;
  r.kept_ebp = tamrix_abi_ebp == kEbp;
  r.fpu_control_after = tamrix_abi_cw_out;
  return r;
}
