// Loads a block plug-in and plays the host's part: binds the eight exports and
// owns the arrays, text buffers and user values of one block instance.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/block/export.h"
#include "core/block/extended.h"
#include "core/block/text.h"

namespace tamrix::host {

/// The eight exports of a plug-in, bound by name, called with the host's convention.
struct PluginExports {
  std::uint8_t(TAMRIX_CALLCONV* num_inputs)() = nullptr;
  std::uint8_t(TAMRIX_CALLCONV* num_outputs)() = nullptr;
  void(TAMRIX_CALLCONV* input_name)(std::uint32_t channel, std::uint8_t* name) = nullptr;
  void(TAMRIX_CALLCONV* output_name)(std::uint32_t channel, std::uint8_t* name) = nullptr;
  void(TAMRIX_CALLCONV* configure)(std::uint8_t* user) = nullptr;
  void(TAMRIX_CALLCONV* sim_start)(std::uint8_t* in, std::uint8_t* out,
                                   std::uint8_t* user) = nullptr;
  void(TAMRIX_CALLCONV* calculate_ex)(std::uint8_t* in, std::uint8_t* out, std::uint8_t* user,
                                      char** slots) = nullptr;
  void(TAMRIX_CALLCONV* sim_stop)() = nullptr;
};

class Plugin {
 public:
  /// Loads the library at `path` and binds its exports; nullptr with `error` set on failure.
  static std::unique_ptr<Plugin> Load(const std::string& path, std::string& error);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const PluginExports& exports() const noexcept { return exports_; }

  /// The pin's name as the plug-in writes it, or empty for a channel it does not name.
  std::string InputPinName(std::uint8_t channel) const;
  std::string OutputPinName(std::uint8_t channel) const;

 private:
  Plugin() = default;
  void* handle_ = nullptr;
  PluginExports exports_;
};

/// User elements the host keeps per block: 0 to 100.
inline constexpr std::size_t kUserElements = 101;

/// One block instance with host-owned memory.
class BlockInstance {
 public:
  explicit BlockInstance(const Plugin& plugin);

  const Plugin& plugin() const { return plugin_; }
  std::size_t inputs() const { return input_names_.size(); }
  std::size_t outputs() const { return output_names_.size(); }
  const std::string& input_name(std::size_t i) const { return input_names_[i]; }
  const std::string& output_name(std::size_t i) const { return output_names_[i]; }

  void SetInput(std::size_t pin, block::Wide value);
  block::Wide Input(std::size_t pin) const;
  block::Wide Output(std::size_t pin) const;
  void SetOutput(std::size_t pin, block::Wide value);
  void SetUser(std::size_t element, block::Wide value);
  block::Wide User(std::size_t element) const;
  void SetText(std::size_t slot, std::string_view text);
  std::string Text(std::size_t slot) const;

  std::uint8_t* input_values() { return inputs_.data(); }
  std::uint8_t* output_values() { return outputs_.data(); }
  std::uint8_t* user_values() { return user_.data(); }
  char** text_slots() { return slots_.data(); }

  void SimStart();
  void Step();
  void SimStop();
  void Configure();

 private:
  const Plugin& plugin_;
  std::vector<std::string> input_names_, output_names_;
  std::vector<std::uint8_t> inputs_, outputs_, user_;
  std::vector<std::array<char, block::kTextCapacity>> texts_;
  std::vector<char*> slots_;
};

}  // namespace tamrix::host
