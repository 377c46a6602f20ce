/*
 * Opens, looks up and closes plug-in DLLs with the Win32 loader, and turns a load failure into a
 * message with the system's text, the error code and a hint for the commonest causes.
 */
#include <windows.h>

#include "host/plugin/library.h"
#include "host/win32_error.h"

namespace tamrix::host {
namespace {

// The system's words for a load failure, and what it usually means here.
std::string LoadError(DWORD code) {
  // An empty text from SystemText falls back to "load failed" below.
  const std::string why = SystemText(code);
  std::string hint;
  if (code == ERROR_MOD_NOT_FOUND) {
    hint = "; the file is missing, or a DLL it needs is not beside it or on PATH";
  } else if (code == ERROR_BAD_EXE_FORMAT) {
    hint = "; not a 32-bit Windows DLL (the plug-ins and tamrix-host.exe must both be 32-bit)";
  } else if (code == ERROR_DLL_INIT_FAILED) {
    hint = "; its start-up code failed";
  }
  // For example, ERROR_BAD_EXE_FORMAT (193) gives the system text, " (error 193)" and the 32-bit
  // hint.
  return (why.empty() ? std::string("load failed") : why) + " (error " + std::to_string(code) +
         ")" + hint;
}

}  // namespace

void* OpenLibrary(const std::string& path, std::string& error) {
  // GetLastError must be read right after the failed call, before anything else can overwrite it.
  void* library = reinterpret_cast<void*>(::LoadLibraryA(path.c_str()));
  if (library == nullptr) error = "cannot load " + path + ": " + LoadError(::GetLastError());
  return library;
}

void* LibrarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) {
  ::FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace tamrix::host
