// tamrix-host: loads a plug-in and runs one block of it the way the host
// program does, printing its outputs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/block/number_text.h"
#include "core/block/pins.h"
#include "host/plugin.h"

namespace {

using tamrix::host::BlockInstance;
using tamrix::host::Plugin;

int Usage() {
  std::fputs(
      "usage:\n"
      "  tamrix-host pins PLUGIN\n"
      "      list the plug-in's pins: number, name, kind\n"
      "  tamrix-host configure PLUGIN [--diagram FILE] [--user E=V ...]\n"
      "      open the block's setup dialog (its Configure export); with --diagram the\n"
      "      user values come from FILE and go back into it\n"
      "  tamrix-host run PLUGIN [options]\n"
      "      --user E=V       set user element E (0..100) to V before the run\n"
      "      --text K=TEXT    put TEXT into text slot K before the run\n"
      "      --input P=V      hold numeric input P at V\n"
      "      --diagram FILE   keep user values and input texts in FILE between runs\n"
      "      --cycles N       clock periods to run (default 3)\n"
      "      --period-ms MS   clock period (default 1000)\n"
      "      --configure      open the block's setup dialog before the run\n"
      "  The clock is input 0: each period is a step with it at 5.0, then a step at 0.0;\n"
      "  the outputs are printed after every falling edge.\n",
      stderr);
  return 2;
}

std::string Kind(std::string_view name, bool output) {
  if (tamrix::block::IsTextPin(name)) return "text";
  if (output && tamrix::block::IsPlaceholder(name)) return "placeholder";
  return "numeric";
}

std::string Number(tamrix::block::Wide v) {
  return std::string(tamrix::block::NumberText(v, '.').view());
}

bool SplitAssignment(const char* arg, long& key, std::string& value) {
  const char* eq = std::strchr(arg, '=');
  if (eq == nullptr) return false;
  char* end = nullptr;
  key = std::strtol(arg, &end, 10);
  if (end != eq || key < 0) return false;
  value = eq + 1;
  return true;
}

void LoadDiagram(const std::string& path, BlockInstance& block) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind;
    std::size_t index = 0;
    ls >> kind >> index;
    std::string rest;
    std::getline(ls, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (kind == "user" && index < tamrix::host::kUserElements) {
      block.SetUser(index, std::strtold(rest.c_str(), nullptr));
    } else if (kind == "text" && index < block.inputs()) {
      block.SetText(index, rest);
    }
  }
}

void SaveDiagram(const std::string& path, BlockInstance& block) {
  std::ofstream out(path, std::ios::trunc);
  for (std::size_t e = 0; e < tamrix::host::kUserElements; ++e) {
    if (block.User(e) != 0) out << "user " << e << ' ' << Number(block.User(e)) << '\n';
  }
  for (std::size_t i = 0; i < block.inputs(); ++i) {
    if (tamrix::block::IsTextPin(block.input_name(i)) && !block.Text(i).empty()) {
      out << "text " << i << ' ' << block.Text(i) << '\n';
    }
  }
}

void PrintOutputs(BlockInstance& block) {
  for (std::size_t o = 0; o < block.outputs(); ++o) {
    const std::string& name = block.output_name(o);
    if (tamrix::block::IsPlaceholder(name)) continue;
    const std::string value =
        tamrix::block::IsTextPin(name) ? block.Text(o) : Number(block.Output(o));
    std::printf("  %-3zu %-6s %s\n", o, name.c_str(), value.c_str());
  }
  std::fflush(stdout);
}

int Pins(const Plugin& plugin) {
  std::printf("inputs %u\n", plugin.NumInputs());
  for (unsigned i = 0; i < plugin.NumInputs(); ++i) {
    const std::string name = plugin.InputPinName(static_cast<std::uint8_t>(i));
    std::printf("  in  %-3u %-6s %s\n", i, name.c_str(), Kind(name, false).c_str());
  }
  std::printf("outputs %u\n", plugin.NumOutputs());
  for (unsigned i = 0; i < plugin.NumOutputs(); ++i) {
    const std::string name = plugin.OutputPinName(static_cast<std::uint8_t>(i));
    std::printf("  out %-3u %-6s %s\n", i, name.c_str(), Kind(name, true).c_str());
  }
  return 0;
}

int Run(const Plugin& plugin, const std::string& label, int argc, char** argv) {
  BlockInstance block(plugin);
  std::string diagram;
  long cycles = 3, period_ms = 1000;
  bool configure = false;
  std::vector<std::pair<long, tamrix::block::Wide>> inputs;
  // The diagram first, so options on the command line override it.
  for (int i = 0; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--diagram") == 0) diagram = argv[i + 1];
  }
  if (!diagram.empty()) LoadDiagram(diagram, block);
  for (int i = 0; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--configure") {
      configure = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char* arg = argv[++i];
    long key = 0;
    std::string value;
    if (opt == "--diagram") continue;
    if (opt == "--cycles") {
      cycles = std::strtol(arg, nullptr, 10);
    } else if (opt == "--period-ms") {
      period_ms = std::strtol(arg, nullptr, 10);
    } else if (opt == "--user" && SplitAssignment(arg, key, value) &&
               static_cast<std::size_t>(key) < tamrix::host::kUserElements) {
      block.SetUser(static_cast<std::size_t>(key), std::strtold(value.c_str(), nullptr));
    } else if (opt == "--text" && SplitAssignment(arg, key, value) &&
               static_cast<std::size_t>(key) < std::max(block.inputs(), block.outputs())) {
      block.SetText(static_cast<std::size_t>(key), value);
    } else if (opt == "--input" && SplitAssignment(arg, key, value) &&
               static_cast<std::size_t>(key) < block.inputs()) {
      inputs.emplace_back(key, std::strtold(value.c_str(), nullptr));
    } else {
      std::fprintf(stderr, "tamrix-host: bad option %s %s\n", opt.c_str(), arg);
      return Usage();
    }
  }
  if (configure) block.Configure();
  for (const auto& [pin, v] : inputs) block.SetInput(static_cast<std::size_t>(pin), v);

  const auto half = std::chrono::milliseconds(period_ms / 2);
  block.SimStart();
  for (long c = 1; c <= cycles; ++c) {
    block.SetInput(0, 5.0L);
    block.Step();
    std::this_thread::sleep_for(half);
    block.SetInput(0, 0.0L);
    const auto start = std::chrono::steady_clock::now();
    block.Step();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("[%s] cycle %ld (falling edge step took %lld us)\n", label.c_str(), c,
                static_cast<long long>(us));
    PrintOutputs(block);
    if (c < cycles) std::this_thread::sleep_for(half);
  }
  block.SimStop();
  if (!diagram.empty()) SaveDiagram(diagram, block);
  return 0;
}

// The setup dialog of one block, its user values kept in the diagram file.
int ConfigureBlock(const Plugin& plugin, int argc, char** argv) {
  BlockInstance block(plugin);
  std::string diagram;
  for (int i = 0; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--diagram") == 0) diagram = argv[i + 1];
  }
  if (!diagram.empty()) LoadDiagram(diagram, block);
  for (int i = 0; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return Usage();
    long key = 0;
    std::string value;
    if (opt == "--diagram") continue;
    if (opt == "--user" && SplitAssignment(argv[i + 1], key, value) &&
        static_cast<std::size_t>(key) < tamrix::host::kUserElements) {
      block.SetUser(static_cast<std::size_t>(key), std::strtold(value.c_str(), nullptr));
    } else {
      std::fprintf(stderr, "tamrix-host: bad option %s %s\n", opt.c_str(), argv[i + 1]);
      return Usage();
    }
  }
  block.Configure();
  if (!diagram.empty()) SaveDiagram(diagram, block);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const std::string path = argv[2];
  std::string error;
  auto plugin = Plugin::Load(path, error);
  if (!plugin) {
    std::fprintf(stderr, "tamrix-host: %s\n", error.c_str());
    return 1;
  }
  if (command == "pins") return Pins(*plugin);
  if (command == "configure") return ConfigureBlock(*plugin, argc - 3, argv + 3);
  if (command == "run") {
    std::string label = path.substr(path.find_last_of("/\\") + 1);
    label = label.substr(0, label.find('.'));
    return Run(*plugin, label, argc - 3, argv + 3);
  }
  return Usage();
}
