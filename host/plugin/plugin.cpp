/*
 * Loads a block plug-in through the library.h helpers, binds its eight exports into a
 * PluginExports table, and runs one block instance on host-owned memory. BlockInstance sizes its
 * buffers from the pin counts the plug-in reports and hands raw pointers to them to each export
 * call. The Plugin must outlive every BlockInstance built on it.
 */
#include "host/plugin/plugin.h"

#include <algorithm>
#include <cstring>

#include "core/block/extended.h"
#include "host/plugin/library.h"

namespace tamrix::host {

namespace {
// Stores the export's address in `out`, or names the missing export in `error` and returns false.
template <class F>
bool Bind(void* handle, const char* name, F& out, std::string& error) {
  void* p = LibrarySymbol(handle, name);
  if (p == nullptr) {
    error = std::string("export missing: ") + name;
    return false;
  }
  out = reinterpret_cast<F>(p);
  return true;
}
}  // namespace

// A failed open already has `error` set by OpenLibrary. On any early return the unique_ptr
// destroys the plugin, and its destructor closes the handle.
std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string& error) {
  std::unique_ptr<Plugin> plugin(new Plugin);
  plugin->handle_ = OpenLibrary(path, error);
  if (plugin->handle_ == nullptr) return nullptr;
  void* h = plugin->handle_;
  PluginExports& e = plugin->exports_;
  // Binding writes straight into the plugin's table. A failure part-way leaves the table partly
  // filled, but that plugin is discarded by the return.
  if (!Bind(h, "NumInputs", e.num_inputs, error) || !Bind(h, "NumOutputs", e.num_outputs, error) ||
      !Bind(h, "InputName", e.input_name, error) || !Bind(h, "OutputName", e.output_name, error) ||
      !Bind(h, "Configure", e.configure, error) || !Bind(h, "SimStart", e.sim_start, error) ||
      !Bind(h, "CalculateEx", e.calculate_ex, error) || !Bind(h, "SimStop", e.sim_stop, error)) {
    return nullptr;
  }
  return plugin;
}

Plugin::~Plugin() {
  if (handle_ != nullptr) CloseLibrary(handle_);
}

namespace {
std::string ReadName(const std::uint8_t* buffer) {
  return std::string(reinterpret_cast<const char*>(buffer + 1), buffer[0]);
}
}  // namespace

std::string Plugin::InputPinName(std::uint8_t channel) const {
  // A zeroed 256-byte buffer holds the length byte plus up to 255 characters, and an unwritten
  // channel reads as empty.
  std::uint8_t buffer[256] = {};
  exports_.input_name(channel, buffer);
  return ReadName(buffer);
}

std::string Plugin::OutputPinName(std::uint8_t channel) const {
  std::uint8_t buffer[256] = {};
  exports_.output_name(channel, buffer);
  return ReadName(buffer);
}

// Each buffer has at least one element even with zero pins, and the text slot count is the larger
// of the two pin counts.
BlockInstance::BlockInstance(const Plugin& plugin) : plugin_(plugin) {
  const std::size_t in = plugin.exports().num_inputs();
  const std::size_t out = plugin.exports().num_outputs();
  for (std::size_t i = 0; i < in; ++i)
    input_names_.push_back(plugin.InputPinName(static_cast<std::uint8_t>(i)));
  for (std::size_t i = 0; i < out; ++i)
    output_names_.push_back(plugin.OutputPinName(static_cast<std::uint8_t>(i)));
  inputs_.assign(std::max<std::size_t>(in, 1) * block::kExtendedSize, 0);
  outputs_.assign(std::max<std::size_t>(out, 1) * block::kExtendedSize, 0);
  user_.assign(kUserElements * block::kExtendedSize, 0);
  const std::size_t slots = std::max(in, out);
  texts_.assign(std::max<std::size_t>(slots, 1), {});
  // slots_ holds pointers into texts_. texts_ must not be resized afterwards, or those pointers
  // would point at freed storage.
  for (auto& t : texts_) slots_.push_back(t.data());
}

void BlockInstance::SetInput(std::size_t pin, block::Wide v) {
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
// Text is cut to the slot's capacity minus one and always terminated. at() throws for an unknown
// slot.
void BlockInstance::SetText(std::size_t slot, std::string_view text) {
  auto& t = texts_.at(slot);
  const std::size_t n = std::min(text.size(), t.size() - 1);
  std::memcpy(t.data(), text.data(), n);
  t[n] = '\0';
}
std::string BlockInstance::Text(std::size_t slot) const {
  const auto& t = texts_.at(slot);
  // strnlen keeps the read inside the array even if the plug-in wrote no terminator.
  return std::string(t.data(), ::strnlen(t.data(), t.size()));
}

void BlockInstance::SimStart() {
  plugin_.exports().sim_start(inputs_.data(), outputs_.data(), user_.data());
}
void BlockInstance::Step() {
  // The plug-in works in place on the instance's buffers: it reads inputs and user values and
  // writes outputs and texts.
  plugin_.exports().calculate_ex(inputs_.data(), outputs_.data(), user_.data(), slots_.data());
}
void BlockInstance::SimStop() {
  plugin_.exports().sim_stop();
}
void BlockInstance::Configure() {
  plugin_.exports().configure(user_.data());
}

}  // namespace tamrix::host
