// What tamrix-host needs of the operating system; one implementation file
// per platform (posix_system.cpp, win32_system.cpp), picked by CMake.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/platform/local_time.h"

namespace tamrix::host {

/// Ctrl-C and termination requests (SIGTERM, SIGHUP; Ctrl-Break on Windows)
/// call `on_stop`, which must be signal safe.
void InstallStopHandlers(void (*on_stop)() noexcept);

/// While one exists, stop requests wait, so a step (and the row it writes) is
/// never cut short; they arrive when the runner sleeps between steps.
class SignalHold {
 public:
  SignalHold() noexcept;
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  alignas(8) unsigned char saved_[128];  // the mask before (POSIX)
};

/// The folder tamrix-host runs from (for the plug-ins beside it).
std::string ExecutableFolder();

/// How a plug-in's file name ends: ".so" or ".dll".
std::string_view PluginSuffix() noexcept;

/// Whether standard output is a terminal (the live view draws there).
bool StdoutIsTerminal() noexcept;

/// The size of the terminal `out` shows on, in character cells; false when
/// it is none (or says nothing).
bool TerminalSize(std::FILE* out, int& columns, int& rows) noexcept;

/// Whether a setup form can be shown: a controlling terminal on POSIX (the
/// plug-ins draw theirs there); always on Windows, where it is a window.
bool CanShowSetupForm() noexcept;

/// Sets an environment variable for this process and the plug-ins it loads.
void SetEnvironment(const char* name, const std::string& value);

/// Run as root, a file written in a folder of another user's (the service's
/// state folder) is given to that user, so that the service can still write
/// it. Nothing otherwise, and nothing on Windows.
void GiveToFolderOwner(const std::string& path) noexcept;

/// Whether users other than the owner (and the group) may read `path`
/// (POSIX permissions; false on Windows and for a file that is not there).
bool OthersMayRead(const std::string& path) noexcept;

using platform::UtcOffsetMinutes;

}  // namespace tamrix::host
