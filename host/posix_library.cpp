/*
 * Opens, looks up and closes shared libraries with dlopen, dlsym and dlclose, passing the path to
 * dlopen unchanged.
 */
#include <dlfcn.h>

#include "host/library.h"

namespace tamrix::host {

void* OpenLibrary(const std::string& path, std::string& error) {
  // RTLD_NOW makes an unresolved symbol fail the load itself.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
