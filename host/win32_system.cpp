#include <io.h>
#include <windows.h>

#include <csignal>
#include <cstdlib>

#include "host/system.h"

namespace tamrix::host {

namespace {

void (*g_on_stop)() noexcept = nullptr;

extern "C" void OnStopSignal(int) {
  if (g_on_stop != nullptr) g_on_stop();
}

}  // namespace

void InstallStopHandlers(void (*on_stop)() noexcept) {
  g_on_stop = on_stop;
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGBREAK, OnStopSignal);
}

// Console control events run on a thread of their own and only set the stop
// flag, so a step is never cut short: there is nothing to hold back.
SignalHold::SignalHold() noexcept : saved_{} {}
SignalHold::~SignalHold() = default;

std::string ExecutableFolder() {
  char buffer[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  const std::string path(buffer, n < MAX_PATH ? n : 0);
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string_view PluginSuffix() noexcept {
  return ".dll";
}

bool StdoutIsTerminal() noexcept {
  return _isatty(_fileno(stdout)) != 0;
}

bool TerminalSize(std::FILE* out, int& columns, int& rows) noexcept {
  const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info))
    return false;
  columns = info.srWindow.Right - info.srWindow.Left + 1;
  rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return columns > 0 && rows > 0;
}

bool CanShowSetupForm() noexcept {
  return true;
}

void SetEnvironment(const char* name, const std::string& value) {
  // Both: the DLLs read the process's environment block, this C runtime its own copy.
  ::SetEnvironmentVariableA(name, value.c_str());
  ::_putenv_s(name, value.c_str());
}

void GiveToFolderOwner(const std::string&) noexcept {}

bool OthersMayRead(const std::string&) noexcept {
  return false;
}

}  // namespace tamrix::host
