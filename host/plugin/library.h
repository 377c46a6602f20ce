// Loading a shared library and finding its exports; one implementation file per platform.
#pragma once

#include <string>

namespace tamrix::host {

/// The loaded library, or nullptr with `error` saying why.
void* OpenLibrary(const std::string& path, std::string& error);
/// The export's address, or nullptr.
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);

}  // namespace tamrix::host
