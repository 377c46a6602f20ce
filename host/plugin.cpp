/*
 * Loads a block plug-in library, binds its eight exports by name, and gives one block instance the
 * host-owned memory those exports work on. Plugin::Load opens the library through the platform
 * helpers below and fills an Exports table, and Plugin's forwarding methods call through that
 * table. A BlockInstance holds a reference to a Plugin, which must outlive it. It sizes its input,
 * output, user and text buffers from the plug-in's pin counts and passes raw pointers to them on
 * each SimStart, Step, SimStop and Configure call, so the plug-in reads and writes the instance's
 * memory in place.
 */
#include "host/plugin.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "core/block/extended.h"

namespace tamrix::host {

#if defined(_WIN32) && defined(__i386__)
// On 32-bit Windows the exports are called with GCC's regparm(3) plus stdcall: up to three integer
// arguments go in registers and the callee pops the rest, so every pointer type below must carry
// this attribute or the stack is left unbalanced.
#define TAMRIX_HOSTCALL __attribute__((regparm(3), stdcall))
#else
#define TAMRIX_HOSTCALL
#endif

// One function pointer per export. It is filled only by a Load that binds all eight, so a Plugin
// that exists never calls a null one.
struct Plugin::Exports {
  using Count = std::uint8_t(TAMRIX_HOSTCALL*)();
  using Name = void(TAMRIX_HOSTCALL*)(std::uint32_t, std::uint8_t*);
  using Config = void(TAMRIX_HOSTCALL*)(std::uint8_t*);
  using Start = void(TAMRIX_HOSTCALL*)(std::uint8_t*, std::uint8_t*, std::uint8_t*);
  using Calc = void(TAMRIX_HOSTCALL*)(std::uint8_t*, std::uint8_t*, std::uint8_t*, char**);
  using Stop = void(TAMRIX_HOSTCALL*)();
  Count num_inputs;
  Count num_outputs;
  Name input_name;
  Name output_name;
  Config configure;
  Start sim_start;
  Calc calculate_ex;
  Stop sim_stop;
};

namespace {
// RTLD_NOW resolves all of the library's symbols at load, so a missing dependency fails here
// rather than on the first call. RTLD_LOCAL keeps one plug-in's symbols from satisfying another's.
void* Open(const std::string& path) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(::LoadLibraryA(path.c_str()));
#else
  // dlopen takes a name without a slash as a library to search for, not a file
  // here: "Zolder.so" in the plug-in folder means ./Zolder.so.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  return ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

#if defined(_WIN32)
// The system's words for a load failure, and what it usually means here.
std::string LoadError(DWORD code) {
  // FormatMessageA returns 0 when it has no text for the code, which leaves why empty and selects
  // "load failed" below.
  char text[512] = {};
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
  std::string why(text, n);
  // System messages end in a line break; trimming it keeps the hint on the same line.
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' '))
    why.pop_back();
  std::string hint;
  if (code == ERROR_MOD_NOT_FOUND) {
    hint = "; the file is missing, or a DLL it needs is not beside it or on PATH";
  } else if (code == ERROR_BAD_EXE_FORMAT) {
    hint = "; not a 32-bit Windows DLL (the plug-ins and tamrix-host.exe must both be 32-bit)";
  } else if (code == ERROR_DLL_INIT_FAILED) {
    hint = "; its start-up code failed";
  }
  // For example, code 126 (ERROR_MOD_NOT_FOUND) gives the system text, then " (error 126)", then
  // the missing-file hint.
  return (why.empty() ? std::string("load failed") : why) + " (error " + std::to_string(code) +
         ")" + hint;
}
#endif
void* Symbol(void* handle, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
#else
  return ::dlsym(handle, name);
#endif
}
void CloseLibrary(void* handle) {
#if defined(_WIN32)
  ::FreeLibrary(static_cast<HMODULE>(handle));
#else
  ::dlclose(handle);
#endif
}
// Resolves one export into the typed pointer `out`. On failure it names that export in `error` and
// leaves `out` unchanged.
template <class F>
bool Bind(void* handle, const char* name, F& out, std::string& error) {
  void* p = Symbol(handle, name);
  if (p == nullptr) {
    error = std::string("export missing: ") + name;
    return false;
  }
  out = reinterpret_cast<F>(p);
  return true;
}
}  // namespace

// The Plugin is owned by a unique_ptr from the start, so each early return destroys it and the
// destructor closes an opened handle.
std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string& error) {
  std::unique_ptr<Plugin> plugin(new Plugin);
  plugin->handle_ = Open(path);
  if (plugin->handle_ == nullptr) {
#if defined(_WIN32)
    error = "cannot load " + path + ": " + LoadError(::GetLastError());
#else
    const char* why = ::dlerror();
    error = "cannot load " + path + ": " + (why ? why : "unknown error");
#endif
    return nullptr;
  }
  // The || chain stops at the first missing export, so `error` names only that one. Exports are
  // built apart from the plugin and moved in only when all eight bound.
  auto e = std::make_unique<Exports>();
  void* h = plugin->handle_;
  if (!Bind(h, "NumInputs", e->num_inputs, error) ||
      !Bind(h, "NumOutputs", e->num_outputs, error) ||
      !Bind(h, "InputName", e->input_name, error) ||
      !Bind(h, "OutputName", e->output_name, error) || !Bind(h, "Configure", e->configure, error) ||
      !Bind(h, "SimStart", e->sim_start, error) ||
      !Bind(h, "CalculateEx", e->calculate_ex, error) || !Bind(h, "SimStop", e->sim_stop, error)) {
    return nullptr;
  }
  plugin->exports_ = std::move(e);
  return plugin;
}

// handle_ stays null when Open failed, and closing is skipped then.
Plugin::~Plugin() {
  if (handle_ != nullptr) CloseLibrary(handle_);
}

// Each of these forwards straight to the bound export with no checks of its own. exports_ is set
// by a successful Load.
std::uint8_t Plugin::NumInputs() const {
  return exports_->num_inputs();
}
std::uint8_t Plugin::NumOutputs() const {
  return exports_->num_outputs();
}
void Plugin::InputName(std::uint32_t c, std::uint8_t* b) const {
  exports_->input_name(c, b);
}
void Plugin::OutputName(std::uint32_t c, std::uint8_t* b) const {
  exports_->output_name(c, b);
}
void Plugin::Configure(std::uint8_t* user) const {
  exports_->configure(user);
}
void Plugin::SimStart(std::uint8_t* in, std::uint8_t* out, std::uint8_t* user) const {
  exports_->sim_start(in, out, user);
}
void Plugin::CalculateEx(std::uint8_t* in, std::uint8_t* out, std::uint8_t* user,
                         char** slots) const {
  exports_->calculate_ex(in, out, user, slots);
}
void Plugin::SimStop() const {
  exports_->sim_stop();
}

namespace {
// A name buffer holds a length byte and then that many characters, with no terminator. The
// 256-byte buffers below fit the largest length, 255. Because they start zeroed, a channel the
// plug-in leaves unwritten reads as an empty name.
std::string ReadName(const std::uint8_t* buffer) {
  return std::string(reinterpret_cast<const char*>(buffer + 1), buffer[0]);
}
}  // namespace

std::string Plugin::InputPinName(std::uint8_t channel) const {
  std::uint8_t buffer[256] = {};
  InputName(channel, buffer);
  return ReadName(buffer);
}

std::string Plugin::OutputPinName(std::uint8_t channel) const {
  std::uint8_t buffer[256] = {};
  OutputName(channel, buffer);
  return ReadName(buffer);
}

// Pin names are read once here. Each value buffer gets at least one element even with zero pins,
// so data() always points at real storage. For example, 2 inputs and 3 outputs give 2 and 3
// elements of kExtendedSize bytes, 3 text arrays and 3 slot pointers.
BlockInstance::BlockInstance(const Plugin& plugin) : plugin_(plugin) {
  const std::size_t in = plugin.NumInputs();
  const std::size_t out = plugin.NumOutputs();
  for (std::size_t i = 0; i < in; ++i)
    input_names_.push_back(plugin.InputPinName(static_cast<std::uint8_t>(i)));
  for (std::size_t i = 0; i < out; ++i)
    output_names_.push_back(plugin.OutputPinName(static_cast<std::uint8_t>(i)));
  inputs_.assign(std::max<std::size_t>(in, 1) * block::kExtendedSize, 0);
  outputs_.assign(std::max<std::size_t>(out, 1) * block::kExtendedSize, 0);
  user_.assign(kUserElements * block::kExtendedSize, 0);
  const std::size_t slots = std::max(in, out);
  // Text slots are shared by inputs and outputs, so their count is the larger pin count.
  texts_.assign(std::max<std::size_t>(slots, 1), {});
  // slots_ points into texts_' arrays. texts_ is never resized after this, because resizing would
  // move the arrays and leave the plug-in writing through stale pointers.
  for (auto& t : texts_) slots_.push_back(t.data());
}

void BlockInstance::SetInput(std::size_t pin, block::Wide v) {
  // Pin p occupies bytes p*kExtendedSize onward. The same layout applies to outputs and user
  // elements, and it is the layout the plug-in sees.
  block::EncodeExtended(v, inputs_.data() + pin * block::kExtendedSize);
}
block::Wide BlockInstance::Input(std::size_t pin) const {
  return block::DecodeExtended(inputs_.data() + pin * block::kExtendedSize);
}
block::Wide BlockInstance::Output(std::size_t pin) const {
  return block::DecodeExtended(outputs_.data() + pin * block::kExtendedSize);
}
void BlockInstance::SetOutput(std::size_t pin, block::Wide v) {
  block::EncodeExtended(v, outputs_.data() + pin * block::kExtendedSize);
}
void BlockInstance::SetUser(std::size_t element, block::Wide v) {
  block::EncodeExtended(v, user_.data() + element * block::kExtendedSize);
}
block::Wide BlockInstance::User(std::size_t element) const {
  return block::DecodeExtended(user_.data() + element * block::kExtendedSize);
}
// at() throws std::out_of_range for a slot past the count. Longer text keeps its first capacity-1
// characters, leaving room for the terminator.
void BlockInstance::SetText(std::size_t slot, std::string_view text) {
  auto& t = texts_.at(slot);
  const std::size_t n = std::min(text.size(), t.size() - 1);
  std::memcpy(t.data(), text.data(), n);
  t[n] = '\0';
}
std::string BlockInstance::Text(std::size_t slot) const {
  const auto& t = texts_.at(slot);
  // strnlen bounds the read to the array even if the plug-in left no terminator in it.
  return std::string(t.data(), ::strnlen(t.data(), t.size()));
}

void BlockInstance::SimStart() {
  plugin_.SimStart(inputs_.data(), outputs_.data(), user_.data());
}
// One calculation step: the plug-in reads inputs_ and user_ and writes outputs_ and the text slots
// in place.
void BlockInstance::Step() {
  plugin_.CalculateEx(inputs_.data(), outputs_.data(), user_.data(), slots_.data());
}
void BlockInstance::SimStop() {
  plugin_.SimStop();
}
void BlockInstance::Configure() {
  plugin_.Configure(user_.data());
}

}  // namespace tamrix::host
