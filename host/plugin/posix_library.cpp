#include <dlfcn.h>

#include "host/plugin/library.h"

namespace tamrix::host {

void* OpenLibrary(const std::string& path, std::string& error) {
  // dlopen takes a name without a slash as a library to search for, not a file
  // here: "Zolder.so" in the plug-in folder means ./Zolder.so.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    error = "cannot load " + path + ": " + (why ? why : "unknown error");
  }
  return library;
}

void* LibrarySymbol(void* library, const char* name) {
  return ::dlsym(library, name);
}

void CloseLibrary(void* library) {
  ::dlclose(library);
}

}  // namespace tamrix::host
