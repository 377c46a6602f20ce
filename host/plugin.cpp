#include "host/plugin.h"

#include <algorithm>
#include <cstring>

#include "core/block/export.h"
#include "core/block/extended.h"
#include "host/library.h"

namespace tamrix::host {

struct Plugin::Exports {
  using Count = std::uint8_t(TAMRIX_CALLCONV*)();
  using Name = void(TAMRIX_CALLCONV*)(std::uint32_t, std::uint8_t*);
  using Config = void(TAMRIX_CALLCONV*)(std::uint8_t*);
  using Start = void(TAMRIX_CALLCONV*)(std::uint8_t*, std::uint8_t*, std::uint8_t*);
  using Calc = void(TAMRIX_CALLCONV*)(std::uint8_t*, std::uint8_t*, std::uint8_t*, char**);
  using Stop = void(TAMRIX_CALLCONV*)();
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

std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string& error) {
  std::unique_ptr<Plugin> plugin(new Plugin);
  plugin->handle_ = OpenLibrary(path, error);
  if (plugin->handle_ == nullptr) return nullptr;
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

Plugin::~Plugin() {
  if (handle_ != nullptr) CloseLibrary(handle_);
}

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
  texts_.assign(std::max<std::size_t>(slots, 1), {});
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
void BlockInstance::SetText(std::size_t slot, std::string_view text) {
  auto& t = texts_.at(slot);
  const std::size_t n = std::min(text.size(), t.size() - 1);
  std::memcpy(t.data(), text.data(), n);
  t[n] = '\0';
}
std::string BlockInstance::Text(std::size_t slot) const {
  const auto& t = texts_.at(slot);
  return std::string(t.data(), ::strnlen(t.data(), t.size()));
}

void BlockInstance::SimStart() {
  plugin_.SimStart(inputs_.data(), outputs_.data(), user_.data());
}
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
