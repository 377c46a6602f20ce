/*
 * Loads plug-in DLLs, finds their exported functions and unloads them through the Win32 loader,
 * passing each module handle as a plain void*.
 */
#include <windows.h>

#include "host/library.h"

namespace tamrix::host {

void* OpenLibrary(const std::string& path, std::string& error) {
  void* library = reinterpret_cast<void*>(::LoadLibraryA(path.c_str()));
  if (library == nullptr) {
    // On failure the error names the path and the Win32 code.
    error = "cannot load " + path + " (error " + std::to_string(::GetLastError()) + ")";
  }
  return library;
}

void* LibrarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) {
  ::FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace tamrix::host
